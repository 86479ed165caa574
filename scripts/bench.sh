#!/bin/sh
# Builds and runs the micro-benchmarks on the host; they print figures
# (time per operation, bytes sent), nothing is asserted.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/build/host"
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_BENCHMARKS=ON >/dev/null
cmake --build "$dir" -j "${VORN_JOBS:-$(nproc)}" --target remote_screen_bench
"$dir/bench/remote_screen_bench" "$@"
