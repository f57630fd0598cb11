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
. "$(dirname "$0")/../support/wrk_host.sh"
start_host api_bench "$(mktemp)" "$build/bench/api_bench/api_bench" $port "$films" "$guard"
pkg=$(sed -n 2p "$host_out" | cut -d' ' -f1)
token=$(sed -n 3p "$host_out")
url="http://127.0.0.1:$port/panel_pro/api/client/content/$pkg/vods"
curl -sf -H "Authorization: Bearer $token" "$url" >/dev/null
echo "guard: $guard"
wrk_cpu -t4 -c64 -d"${secs}s" --latency -H "Authorization: Bearer $token" "$url"
