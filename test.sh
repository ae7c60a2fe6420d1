#!/usr/bin/env bash
# Builds everything and runs every test (unit, against the simulated module, and the station on
# a virtual X display), then the station's concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"

run_with_display() {
  if [ -n "${DISPLAY:-}" ]; then "$@"; else xvfb-run -a -s "-screen 0 1920x1080x24" "$@"; fi
}
run_with_display ctest --test-dir build --output-on-failure -j"$jobs"

# The same tests once more under ThreadSanitizer: the station's worker and GUI threads, the
# driver's two callers and the log facility's writers. The end-to-end run is left out: on xcb
# Qt starts threads of its own (D-Bus) whose races lie wholly inside Qt.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSCALE_SANITIZE=thread -DSCALE_BUILD_BENCH=OFF
cmake --build build-tsan -j"$jobs"
# This pass also meets a machine set up otherwise than the first: a temporary directory with a
# long name and spaces, on the build tree's disk rather than /tmp's; the station's own language
# with LC_ALL unset; and at most 1024 open files, as in many containers.
tmp="$PWD/build-tsan/test tmp/the tests' temporary directory, with a long name and spaces in it"
rm -rf "$PWD/build-tsan/test tmp"
mkdir -p "$tmp"
(
  hard=$(ulimit -Hn)
  if [ "$hard" = unlimited ] || [ "$hard" -gt 1024 ]; then ulimit -n 1024; fi
  run_with_display env -u LC_ALL -u LANGUAGE LANG=ru_RU.UTF-8 TMPDIR="$tmp" \
    TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure -j"$jobs" -LE e2e
)
