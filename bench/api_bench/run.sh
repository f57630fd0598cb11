#!/bin/sh
# wrk -t4 -c64 on the film page of one of three packages; prints wrk's figures and the
# daemon's own CPU time per request (utime + stime of the api_bench process only).
# Usage: bench/api_bench/run.sh [build dir] [seconds] [films on the node (20)] [real|stand-in]
# "real" (the default) is the daemon's client guard on a valid access token; "stand-in" skips
# the token check and the subscriber read, for comparison.
set -eu
build=${1:-build}
secs=${2:-10}
films=${3:-20}
guard=${4:-real}
port=18090
out=$(mktemp)
"$build/bench/api_bench/api_bench" $port "$films" "$guard" >"$out" 2>/dev/null &
bench=$!
trap 'kill $bench 2>/dev/null; rm -f "$out"' EXIT
i=0
until grep -q '^ready' "$out"; do
  i=$((i + 1)); [ $i -lt 300 ] || { echo "api_bench did not start"; exit 1; }
  sleep 0.1
done
pid=$(sed -n 1p "$out" | cut -d' ' -f2)
pkg=$(sed -n 2p "$out" | cut -d' ' -f1)
token=$(sed -n 3p "$out")
url="http://127.0.0.1:$port/panel_pro/api/client/content/$pkg/vods"
curl -sf -H "Authorization: Bearer $token" "$url" >/dev/null
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
wrk -t4 -c64 -d"${secs}s" --latency -H "Authorization: Bearer $token" "$url" | tee "$out.wrk"
after=$(ticks)
reqs=$(awk '/requests in/ {print $1}' "$out.wrk")
echo "guard: $guard"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v b="$before" -v a="$after" -v hz="$hz" -v n="$reqs" \
  'BEGIN { printf "daemon CPU: %.1f us per request (%d requests)\n", (a - b) * 1e6 / hz / n, n }'
rm -f "$out.wrk"
