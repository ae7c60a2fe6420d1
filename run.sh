#!/usr/bin/env bash
# Builds the station and starts it against the simulated weighing module.
#   ./run.sh               full screen on $DISPLAY
#   ./run.sh --windowed    a 1280x720 window
#   ./run.sh --i x.json    further arguments go to the station
# A pseudo-terminal cannot hold odd parity nor answer the modem-line query; the station runs
# with the UART emulation preloaded (tools/uartshim), which acts on pseudo-terminals only.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target station scale-sim uartshim

args=()
for a in "$@"; do
  if [ "$a" = "--windowed" ]; then args+=(--geometry 1280x720); else args+=("$a"); fi
done

if [ -z "${DISPLAY:-}" ]; then
  echo "No display: run it under a virtual one, e.g. xvfb-run -a -s \"-screen 0 1920x1080x24\" $0" >&2
  exit 1
fi

out=$(mktemp)
build/tools/scalesim/scale-sim >"$out" &
sim=$!
trap 'kill "$sim" 2>/dev/null; rm -f "$out"' EXIT
pts=""
for _ in $(seq 50); do
  pts=$(head -n 1 "$out")
  [ -n "$pts" ] && break
  sleep 0.1
done
[ -n "$pts" ] || { echo "The simulated module did not start" >&2; exit 1; }
echo "Simulated module on /dev/$pts; the log goes to /tmp/libTarvo.log"

status=0
LD_PRELOAD="$PWD/build/tools/uartshim/libuartshim.so" build/station --port "$pts" "${args[@]}" || status=$?
exit "$status"
