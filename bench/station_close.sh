#!/usr/bin/env bash
# Measures how long the real station takes to end after SIGTERM (the close button's course: the
# reset of the adjustment mode, the identification, the worker stopped), against a module that
# answers, against one that has fallen silent and against one silent from the start (no port
# proven: a search in progress, expected to end within about one second), over several runs under
# Xvfb.
#   bench/station_close.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
cmake --build "$build" --target station scale-sim uartshim >/dev/null

now_ms() { date +%s%3N; }

xvfb_display=:$((80 + RANDOM % 9))
Xvfb "$xvfb_display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
sim_out=$(mktemp)
cleanup() { kill "${station:-}" "${sim:-}" "$xvfb" 2>/dev/null || true; rm -f "$sim_out"; }
trap cleanup EXIT
sleep 1
export DISPLAY=$xvfb_display

# Waits until the station's worker has opened the module's port /dev/$1 (in the transaction log,
# past the offset $2): by then the station runs and holds its stop signals, whatever time its
# start took on a busy machine. Fails after 30 s, and the bench with it.
log=/tmp/libTarvo.log
wait_for_port() {
  local line="port /dev/$1 opened OK" offset=$2
  for _ in $(seq 600); do
    if [ "$(stat -c %s "$log" 2>/dev/null || echo 0)" -lt "$offset" ]; then offset=0; fi # rotated
    if tail -c +"$((offset + 1))" "$log" 2>/dev/null | grep -qF "$line"; then return 0; fi
    sleep 0.05
  done
  echo "the station did not open /dev/$1 within 30 s" >&2
  return 1
}

# One run: the module starts answering; with "silence" it falls silent 3 s after the station
# opened its port (the station then waits for answers that never come); with "silent-from-start"
# it never answers, so the station is still searching; SIGTERM 6 s after the port was first opened
# (while searching: 6 to 8 s after, so that the signal falls anywhere in a search's round of a
# probe and the worker's pause, about 2 s). Prints milliseconds to the end.
one_run() {
  local fault=$1
  local sim_args=(--weight 1500)
  if [ "$fault" = silent-from-start ]; then sim_args+=(--fault silence); fi
  "$build"/tools/scalesim/scale-sim "${sim_args[@]}" >"$sim_out" &
  sim=$!
  for _ in $(seq 50); do pts=$(head -n 1 "$sim_out"); [ -n "$pts" ] && break; sleep 0.1; done
  local offset
  offset=$(stat -c %s "$log" 2>/dev/null || echo 0)
  LD_PRELOAD="$PWD/$build/tools/uartshim/libuartshim.so" "$build"/station --port "$pts" \
    --geometry 1111x812 >/dev/null 2>&1 &
  station=$!
  if ! wait_for_port "$pts" "$offset"; then
    kill "$station" "$sim" 2>/dev/null || true
    return 1
  fi
  sleep 3
  if [ "$fault" = silence ]; then kill -STOP "$sim"; fi # a hung module: nothing is read or written
  if [ "$fault" = silent-from-start ]; then sleep "$((3 + RANDOM % 2)).$((RANDOM % 10))"; else sleep 3; fi
  local start end
  start=$(now_ms)
  kill -TERM "$station"
  wait "$station" 2>/dev/null || true
  end=$(now_ms)
  kill -CONT "$sim" 2>/dev/null || true
  kill "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  echo $((end - start))
}

for fault in none silence silent-from-start; do
  times=()
  for _ in $(seq "$runs"); do times+=("$(one_run "$fault")"); done
  sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  echo "module $fault: SIGTERM to exit in ms over $runs runs: min $(echo "$sorted" | head -n1)," \
       "median $(echo "$sorted" | sed -n "$(( (runs + 1) / 2 ))p"), max $(echo "$sorted" | tail -n1)"
done
