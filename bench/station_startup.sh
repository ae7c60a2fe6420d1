#!/usr/bin/env bash
# Runs the real station against the simulated module under Xvfb for 30 s and reports the time
# from start to the first weight reading on screen, the CPU time used and the peak RSS, next to
# the same figures of a bare Qt 5 window with a 300 ms timer.
#   bench/station_startup.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-30}
cmake --build "$build" --target station scale-sim uartshim bare_window >/dev/null

now_ms() { date +%s%3N; }

# utime + stime in clock ticks, and VmHWM in kB, of a running process.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
peak_rss() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }

xvfb_display=:$((90 + RANDOM % 9))
Xvfb "$xvfb_display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
sim_out=$(mktemp)
cleanup() { kill "${station:-}" "${bare:-}" "${sim:-}" "$xvfb" 2>/dev/null || true; rm -f "$sim_out" "${bare_out:-}"; }
trap cleanup EXIT
sleep 1
export DISPLAY=$xvfb_display

# The station: the first reading is the first weight answer in the transaction log.
"$build"/tools/scalesim/scale-sim --weight 1500 >"$sim_out" &
sim=$!
for _ in $(seq 50); do pts=$(head -n 1 "$sim_out"); [ -n "$pts" ] && break; sleep 0.1; done
log=/tmp/libTarvo.log
offset=$(stat -c %s "$log" 2>/dev/null || echo 0)
start=$(now_ms)
LD_PRELOAD="$PWD/$build/tools/uartshim/libuartshim.so" "$build"/station --port "$pts" --geometry 1111x812 >/dev/null &
station=$!
sleep "$seconds"
station_cpu=$(cpu_ticks "$station"); station_rss=$(peak_rss "$station")
kill "$station"; wait "$station" 2>/dev/null || true
first_line=$(tail -c +"$((offset + 1))" "$log" | grep -m1 ' IN: f8 55 ce 9 0 24 ' || true)
if [ -n "$first_line" ]; then
  stamp=${first_line:0:23}
  first_ms=$(date -d "${stamp:0:10} ${stamp:11:2}:${stamp:14:2}:${stamp:17:2}" +%s)${stamp:20:3}
  station_first=$((first_ms - start))
else
  station_first=NA
fi

# The bare window.
bare_out=$(mktemp)
start=$(now_ms)
"$build"/bench/bare_window >"$bare_out" &
bare=$!
sleep "$seconds"
bare_cpu=$(cpu_ticks "$bare"); bare_rss=$(peak_rss "$bare")
kill "$bare"; wait "$bare" 2>/dev/null || true
bare_first=$(( $(head -n 1 "$bare_out") - start ))

hz=$(getconf CLK_TCK)
printf '%-14s %16s %14s %14s\n' "" "first reading" "CPU (s/${seconds}s)" "peak RSS"
printf '%-14s %13s ms %14s %11s kB\n' station "$station_first" "$(echo "scale=2; $station_cpu / $hz" | bc)" "$station_rss"
printf '%-14s %13s ms %14s %11s kB\n' "bare window" "$bare_first" "$(echo "scale=2; $bare_cpu / $hz" | bc)" "$bare_rss"
# The bare window's start is its first tick less its 300 ms interval.
bare_start=$((bare_first - 300))
echo "bare window start: ${bare_start} ms (first tick less 300 ms)"
echo "targets: first reading <= 500 + 1.3 x ${bare_start} = $((500 + 13 * bare_start / 10)) ms;" \
     "CPU <= 2 x bare; peak RSS <= 1.15 x bare = $((bare_rss * 115 / 100)) kB"
