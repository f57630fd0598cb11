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
. "$here/../support/wrk_host.sh"
start_host favorite_daemon "$(mktemp)" "$build/bench/item_state/favorite_daemon" $port "$items"
FAVORITE_PID=$(sed -n 2p "$host_out" | cut -d' ' -f1)
FAVORITE_TOKEN=$(sed -n 2p "$host_out" | cut -d' ' -f2)
FAVORITE_ITEMS=$items
export FAVORITE_PID FAVORITE_TOKEN FAVORITE_ITEMS
base="http://127.0.0.1:$port"
reply=$(curl -s -X POST -H "Authorization: Bearer $FAVORITE_TOKEN" -d '{"favorite":true}' \
  "$base/panel_pro/api/client/content/$FAVORITE_PID/live/ch-0/favorite")
[ "$reply" = '{"data":null}' ] || { echo "unexpected reply: $reply"; exit 1; }
wrk_cpu -t4 -c64 -d"${secs}s" --latency -s "$here/favorite.lua" "$base"
