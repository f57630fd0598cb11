# Sourced by the wrk runners of the benchmark hosts (POSIX sh, `set -eu`).
#
#   start_host NAME OUT CMD...  runs CMD in the background with its stdout in OUT, sets $host
#                               to its pid and removes OUT at exit, and waits up to 30 s for
#                               the host's "ready <pid>" line; $pid is the serving process.
#   wrk_cpu WRK-ARGS...         runs wrk with these arguments, then prints the load average
#                               and $pid's own CPU time (utime + stime) per request wrk counted.
host=
start_host() {
  name=$1 host_out=$2
  shift 2
  trap 'kill $host 2>/dev/null; rm -f "$host_out" "$host_out.wrk"' EXIT
  "$@" >"$host_out" 2>/dev/null &
  host=$!
  i=0
  until grep -q '^ready' "$host_out"; do
    i=$((i + 1)); [ $i -lt 300 ] || { echo "$name did not start"; exit 1; }
    sleep 0.1
  done
  pid=$(sed -n 1p "$host_out" | cut -d' ' -f2)
}

wrk_cpu() {
  ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
  hz=$(getconf CLK_TCK)
  before=$(ticks)
  wrk "$@" | tee "$host_out.wrk"
  after=$(ticks)
  reqs=$(awk '/requests in/ {print $1}' "$host_out.wrk")
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  awk -v b="$before" -v a="$after" -v hz="$hz" -v n="$reqs" \
    'BEGIN { printf "daemon CPU: %.1f us per request (%d requests)\n", (a - b) * 1e6 / hz / n, n }'
}
