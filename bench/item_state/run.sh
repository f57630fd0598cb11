#!/bin/sh
# wrk -t4 -c64 on POST ".../live/{sid}/favorite" through the daemon's server and client guard
# with a valid access token; prints wrk's figures, the load average and the daemon's own CPU
# time per request (utime + stime of the favorite_daemon process only).
# Usage: bench/item_state/run.sh [build dir] [seconds] [channels to alternate over (50)]
set -eu
here=$(dirname "$0")
build=${1:-build}
secs=${2:-10}
items=${3:-50}
port=18091
out=$(mktemp)
"$build/bench/item_state/favorite_daemon" $port "$items" >"$out" 2>/dev/null &
bench=$!
trap 'kill $bench 2>/dev/null; rm -f "$out" "$out.wrk"' EXIT
i=0
until grep -q '^ready' "$out"; do
  i=$((i + 1)); [ $i -lt 300 ] || { echo "favorite_daemon did not start"; exit 1; }
  sleep 0.1
done
pid=$(sed -n 1p "$out" | cut -d' ' -f2)
FAVORITE_PID=$(sed -n 2p "$out" | cut -d' ' -f1)
FAVORITE_TOKEN=$(sed -n 2p "$out" | cut -d' ' -f2)
FAVORITE_ITEMS=$items
export FAVORITE_PID FAVORITE_TOKEN FAVORITE_ITEMS
base="http://127.0.0.1:$port"
reply=$(curl -s -X POST -H "Authorization: Bearer $FAVORITE_TOKEN" -d '{"favorite":true}' \
  "$base/panel_pro/api/client/content/$FAVORITE_PID/live/ch-0/favorite")
[ "$reply" = '{"data":null}' ] || { echo "unexpected reply: $reply"; exit 1; }
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
wrk -t4 -c64 -d"${secs}s" --latency -s "$here/favorite.lua" "$base" | tee "$out.wrk"
after=$(ticks)
reqs=$(awk '/requests in/ {print $1}' "$out.wrk")
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v b="$before" -v a="$after" -v hz="$hz" -v n="$reqs" \
  'BEGIN { printf "daemon CPU: %.1f us per request (%d requests)\n", (a - b) * 1e6 / hz / n, n }'
