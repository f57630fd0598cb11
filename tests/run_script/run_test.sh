#!/usr/bin/env bash
# scripts/run as a user runs it, on this build (BUILD_DIR): a port that already answers is
# refused before anything starts; a second run on a state folder in use is refused; Ctrl-C
# (SIGINT to the run's process group) stops everything and leaves status 130.
#   run_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
export BUILD_DIR=$2
work=$(mktemp -d)
holder_pid=""
run_pid=""
finish() {
  [ -n "$run_pid" ] && kill -TERM -- "-$run_pid" 2>/dev/null
  [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.out; do echo "--- $f" >&2; cat "$f" >&2; done; exit 1; }
# Polls a condition for up to $1 tenths of a second.
within() {
  local n=$1; shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# 1. Something answers on the port: refused, nothing started.
port=$(free_port)
python3 -c 'import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8); time.sleep(600)' "$port" &
holder_pid=$!
within 100 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || fail "the port holder did not listen"
"$src/scripts/run" --port "$port" --state "$work/taken" >"$work/taken.out" 2>&1
status=$?
[ "$status" -eq 1 ] || fail "taken port: status $status, expected 1"
grep -q "scripts/run: something already answers on 127.0.0.1:$port" "$work/taken.out" ||
  fail "taken port: no clear line"
grep -q "listens on" "$work/taken.out" && fail "taken port: reported as listening"
[ -e "$work/taken/devdb.log" ] && fail "taken port: devdb was started"
kill "$holder_pid"; wait "$holder_pid" 2>/dev/null; holder_pid=""

# 2. A run in its own process group, as a terminal's foreground job is.
port=$(free_port)
setsid "$src/scripts/run" --port "$port" --state "$work/state" >"$work/first.out" 2>&1 &
run_pid=$!
within 600 grep -q "lomvirad listens on http://127.0.0.1:$port " "$work/first.out" ||
  fail "the first run did not report listening"

# 3. A second run on the same state folder is refused; the first one serves on.
"$src/scripts/run" --port "$(free_port)" --state "$work/state" >"$work/second.out" 2>&1
status=$?
[ "$status" -eq 1 ] || fail "second run: status $status, expected 1"
grep -q "scripts/run: the state folder $work/state is in use by another scripts/run" \
  "$work/second.out" || fail "second run: no clear line"
[ "$(grep -c 'Running ' "$work/state/lomvirad.log")" -eq 1 ] || fail "second run started a daemon"
kill -0 "$run_pid" || fail "the first run ended"

# 4. Ctrl-C: lomvirad and devdb stop, the run ends with 130.
kill -INT -- "-$run_pid"
within 300 bash -c "! kill -0 $run_pid 2>/dev/null" || fail "the run did not end on SIGINT"
wait "$run_pid"
status=$?
run_pid=""
[ "$status" -eq 130 ] || fail "Ctrl-C: status $status, expected 130"
grep -q "Quiting " "$work/state/lomvirad.log" || fail "Ctrl-C: lomvirad did not stop cleanly"
grep -q "devdb: stopping on signal" "$work/state/devdb.log" || fail "Ctrl-C: devdb was not stopped"
echo "scripts/run: taken port, second run and Ctrl-C behave"
