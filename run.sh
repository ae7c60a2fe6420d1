#!/usr/bin/env bash
# Builds the station and starts it against the simulated weighing module.
#   ./run.sh               full screen on $DISPLAY
#   ./run.sh --windowed    a 1280x720 window
#   ./run.sh --i x.json    further arguments go to the station
# A pseudo-terminal cannot hold odd parity nor answer the modem-line query; the station runs
# with the UART emulation preloaded (tools/uartshim), which acts on pseudo-terminals only.
set -euo pipefail
cd "$(dirname "$0")"

if [ -z "${DISPLAY:-}" ]; then
  echo "No display: run it under a virtual one, e.g. xvfb-run -a -s \"-screen 0 1920x1080x24\" $0" >&2
  echo "(scripts/install-deps.sh installs xvfb-run with the other packages)" >&2
  exit 1
fi

./scripts/install-deps.sh

# The build's output goes to build/run-build.log and is shown only when the build fails.
mkdir -p build
echo "Building the station and the simulated module (output in build/run-build.log)"
if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build build -j"$(nproc)" --target station scale-sim uartshim; } >build/run-build.log 2>&1; then
  tail -n 40 build/run-build.log >&2
  echo "The build failed; the whole output is in build/run-build.log" >&2
  exit 1
fi

args=()
for a in "$@"; do
  if [ "$a" = "--windowed" ]; then args+=(--geometry 1280x720); else args+=("$a"); fi
done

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
