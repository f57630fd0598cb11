#!/usr/bin/env bash
# compare.sh: http_hello against nginx serving the same body, in alternating wrk runs, for
# several worker-pool sizes. Prints one line per run and a summary with the median of each.
#
#   bench/http_hello/compare.sh [--bin build/bench/http_hello/http_hello] [--rounds 3]
#                               [--duration 4] [--workers "4 16 64 256"] [--threads 4]
#
# Each round, for each pool size: nginx (4 workers), then http_hello with that pool, each
# loaded by `wrk -t4 -c64 --latency` after a one-second warm-up. CPU per request is the user+sys
# time of the http_hello process over its run divided by the requests wrk counted (nginx_cpu:
# the same for nginx's workers; nginx_p99 its p99).
set -euo pipefail

bin=build/bench/http_hello/http_hello
rounds=3
duration=4
workers="4 16 64 256"
threads=4
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin=$2 ;;
    --rounds) rounds=$2 ;;
    --duration) duration=$2 ;;
    --workers) workers=$2 ;;
    --threads) threads=$2 ;;
    *) echo "usage: $0 [--bin B] [--rounds N] [--duration S] [--workers \"W...\"] [--threads N]" >&2
       exit 2 ;;
  esac
  shift 2
done

port=18080
nginx_port=18081
dir=$(mktemp -d /tmp/http_hello.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  return 1
}

url=http://127.0.0.1:$port/panel_pro/api/client/content/6571f0c2a1b2c3d4e5f60718/vods
start_ours() {
  "$bin" --port $port --threads "$threads" --workers "$1" >"$dir/ours.log" 2>&1 &
  ours=$!
  pids+=("$ours")
  wait_port $port
}
stop_ours() {
  kill "$ours"
  wait "$ours" 2>/dev/null || true
}

# nginx serves what our server answers, as a static file.
mkdir -p "$dir/www" "$dir/tmp"
start_ours 4
curl -s "$url" >"$dir/www/hello.json"
stop_ours
cat >"$dir/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp; uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  default_type application/json;
  server { listen 127.0.0.1:$nginx_port; location / { root $dir/www; } }
}
CONF
nginx -c "$dir/nginx.conf" -p "$dir" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_port $nginx_port

# wrk's figures: requests per second, p99 in ms, requests done.
load() {
  wrk -t4 -c64 -d1s "$1" >/dev/null
  wrk -t4 -c64 -d"${duration}s" --latency "$1" >"$dir/wrk.out"
  local rps p99 unit n
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$dir/wrk.out")
  read -r p99 unit < <(awk '$1 == "99%" {v=$2; u=v; gsub(/[0-9.]/, "", u); gsub(/[a-z]/, "", v); print v, u}' "$dir/wrk.out")
  case "$unit" in us) p99=$(echo "$p99 / 1000" | bc -l) ;; s) p99=$(echo "$p99 * 1000" | bc -l) ;; esac
  n=$(awk '/requests in/ {print $1}' "$dir/wrk.out")
  echo "$rps $p99 $n"
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# nginx's work is done by its worker processes.
nginx_ticks() {
  local t=0 p
  for p in $(pgrep -P "$nginx_pid"); do t=$((t + $(cpu_ticks "$p"))); done
  echo "$t"
}
tick=$(getconf CLK_TCK)

results="$dir/results"
: >"$results"
printf '%-5s %-7s %10s %10s %10s %10s %6s %8s %10s  %s\n' round workers nginx_rps nginx_p99 nginx_cpu ours_rps ratio p99_ms cpu_us/req load
for r in $(seq 1 "$rounds"); do
  for w in $workers; do
    nbefore=$(nginx_ticks)
    read -r nrps np99 nn < <(load "http://127.0.0.1:$nginx_port/hello.json")
    nafter=$(nginx_ticks)
    ncpu=$(echo "($nafter - $nbefore) * 1000000 / $tick / ($nn * ($duration + 1) / $duration)" | bc -l)
    start_ours "$w"
    before=$(cpu_ticks "$ours")
    read -r rps p99 n < <(load "$url")
    after=$(cpu_ticks "$ours")
    stop_ours
    # The warm-up's second is inside the CPU figure but not in wrk's count: take it out by rate.
    cpu_us=$(echo "($after - $before) * 1000000 / $tick / ($n * ($duration + 1) / $duration)" | bc -l)
    ratio=$(echo "$rps / $nrps" | bc -l)
    la=$(cut -d' ' -f1 /proc/loadavg)
    printf '%-5s %-7s %10.0f %10.2f %10.1f %10.0f %6.2f %8.2f %10.1f  %s\n' "$r" "$w" "$nrps" "$np99" \
      "$ncpu" "$rps" "$ratio" "$p99" "$cpu_us" "$la"
    echo "$w $nrps $rps $ratio $p99 $cpu_us" >>"$results"
  done
done

echo
echo "median over $rounds rounds:"
printf '%-7s %11s %11s %6s %9s %10s\n' workers nginx_rps ours_rps ratio p99_ms cpu_us/req
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
for w in $workers; do
  m=()
  for col in 2 3 4 5 6; do m+=("$(awk -v w="$w" -v c=$col '$1 == w {print $c}' "$results" | median)"); done
  printf '%-7s %11.0f %11.0f %6.2f %9.2f %10.1f\n' "$w" "${m[@]}"
done
echo "load average now: $(cut -d' ' -f1-3 /proc/loadavg)"
