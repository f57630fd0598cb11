#!/bin/sh
# Resident memory and threads of the client WebSocket endpoint (the daemon's server and route
# table) holding N idle connections.
#   bench/client_ws/run.sh [build-dir] [N]
set -eu
B=${1:-build}
N=${2:-10000}
ulimit -n 20000
fifo=$(mktemp -u); mkfifo "$fifo"
"$B/bench/client_ws/client_ws_host" < "$fifo" > "$fifo.out" &
host=$!
exec 3> "$fifo"
until grep -q listening "$fifo.out" 2>/dev/null; do sleep 0.1; done
port=$(awk '/listening/ {print $2}' "$fifo.out")
rss() { awk '/VmRSS|Threads/ {printf "%s %s %s  ", $1, $2, $3}' /proc/$host/status; echo; }
echo "before: $(rss)"
"$B/bench/http_hello/ws_idle" --port "$port" --path "/panel_pro/api/clients/updates?token=t" \
  --count "$N" --hold 15 > "$fifo.idle" &
idle=$!
until grep -q open "$fifo.idle" 2>/dev/null; do sleep 0.2; done
sleep 2
echo "with $N open: $(rss)"
wait $idle
exec 3>&-
wait $host
rm -f "$fifo" "$fifo.out" "$fifo.idle"
