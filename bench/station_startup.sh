#!/usr/bin/env bash
# Runs the real station against the simulated module under Xvfb for 30 s and reports the time
# from start to the first weight reading on screen, the time to its first frame (its window
# viewable on the server), the CPU time used and the peak RSS, next to the same figures of the
# station as it was with GLX (QT_XCB_GL_INTEGRATION=xcb_glx, what Qt chose before the station
# asked for no GL integration) and of a bare Qt 5 window with a 300 ms timer, which runs with
# Qt's default GL integration.
#   bench/station_startup.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-30}
cmake --build "$build" --target station scale-sim uartshim bare_window >/dev/null

now_ms() { date +%s%3N; }

# Sleeps until the given time (milliseconds since the epoch).
sleep_until() {
  local left=$(($1 - $(now_ms)))
  if [ "$left" -gt 0 ]; then sleep "$(echo "scale=3; $left / 1000" | bc)"; fi
}

# utime + stime in clock ticks, and VmHWM in kB, of a running process.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
peak_rss() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }

# The milliseconds from $2 (since the epoch) until a window of process $1 is viewable on the
# server, polled with xdotool about every 20 ms (so up to 20 ms late); NA when none is within
# 10 s or the process has ended.
first_frame() {
  for _ in $(seq 500); do
    if xdotool search --onlyvisible --pid "$1" >/dev/null 2>&1; then
      echo $(($(now_ms) - $2))
      return
    fi
    kill -0 "$1" 2>/dev/null || break
    sleep 0.01
  done
  echo NA
}

xvfb_display=:$((90 + RANDOM % 9))
Xvfb "$xvfb_display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
sim_out=$(mktemp)
cleanup() { kill "${station:-}" "${bare:-}" "${sim:-}" "$xvfb" 2>/dev/null || true; rm -f "$sim_out" "${bare_out:-}"; }
trap cleanup EXIT
sleep 1
export DISPLAY=$xvfb_display

"$build"/tools/scalesim/scale-sim --weight 1500 >"$sim_out" &
sim=$!
for _ in $(seq 50); do pts=$(head -n 1 "$sim_out"); [ -n "$pts" ] && break; sleep 0.1; done
log=/tmp/libTarvo.log

# One station for $seconds, with env's arguments $@ before it; sets first_reading, frame, cpu
# and rss. The first reading is the first weight answer in the transaction log.
run_station() {
  local offset start first_line stamp first_ms
  offset=$(stat -c %s "$log" 2>/dev/null || echo 0)
  start=$(now_ms)
  env "$@" LD_PRELOAD="$PWD/$build/tools/uartshim/libuartshim.so" "$build"/station --port "$pts" --geometry 1111x812 >/dev/null &
  station=$!
  frame=$(first_frame "$station" "$start")
  sleep_until $((start + seconds * 1000))
  cpu=$(cpu_ticks "$station"); rss=$(peak_rss "$station")
  kill "$station"; wait "$station" 2>/dev/null || true
  station=
  first_line=$(tail -c +"$((offset + 1))" "$log" | grep -m1 ' IN: f8 55 ce 9 0 24 ' || true)
  if [ -n "$first_line" ]; then
    stamp=${first_line:0:23}
    first_ms=$(date -d "${stamp:0:10} ${stamp:11:2}:${stamp:14:2}:${stamp:17:2}" +%s)${stamp:20:3}
    first_reading=$((first_ms - start))
  else
    first_reading=NA
  fi
}

# The station as it starts now (no GL integration unless the environment names one), and as it
# was with GLX.
run_station -u QT_XCB_GL_INTEGRATION
station_first=$first_reading station_frame=$frame station_cpu=$cpu station_rss=$rss
run_station QT_XCB_GL_INTEGRATION=xcb_glx
glx_first=$first_reading glx_frame=$frame glx_cpu=$cpu glx_rss=$rss

# The bare window, with Qt's default GL integration: its first reading is its first tick.
bare_out=$(mktemp)
start=$(now_ms)
env -u QT_XCB_GL_INTEGRATION "$build"/bench/bare_window >"$bare_out" &
bare=$!
bare_frame=$(first_frame "$bare" "$start")
sleep_until $((start + seconds * 1000))
bare_cpu=$(cpu_ticks "$bare"); bare_rss=$(peak_rss "$bare")
kill "$bare"; wait "$bare" 2>/dev/null || true
bare_first=$(( $(head -n 1 "$bare_out") - start ))

hz=$(getconf CLK_TCK)
printf '%-14s %16s %14s %14s %14s\n' "" "first reading" "first frame" "CPU (s/${seconds}s)" "peak RSS"
row() { printf '%-14s %13s ms %11s ms %14s %11s kB\n' "$1" "$2" "$3" "$(echo "scale=2; $4 / $hz" | bc)" "$5"; }
row station "$station_first" "$station_frame" "$station_cpu" "$station_rss"
row "station, GLX" "$glx_first" "$glx_frame" "$glx_cpu" "$glx_rss"
row "bare window" "$bare_first" "$bare_frame" "$bare_cpu" "$bare_rss"
# The bare window's start is its first tick less its 300 ms interval.
bare_start=$((bare_first - 300))
echo "bare window start: ${bare_start} ms (first tick less 300 ms)"
echo "targets: first reading <= 500 + 1.3 x ${bare_start} = $((500 + 13 * bare_start / 10)) ms;" \
     "CPU <= 2 x bare; peak RSS <= 1.15 x bare = $((bare_rss * 115 / 100)) kB"
if [ $((2 * station_rss)) -le "$bare_rss" ]; then rss_check=met; else rss_check="NOT met"; fi
echo "target: station peak RSS <= 0.5 x bare = $((bare_rss / 2)) kB: ${station_rss} kB, ${rss_check}"
