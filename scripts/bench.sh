#!/bin/sh
# Builds and runs the benchmarks on the host; they print figures (time per
# operation, bytes sent, latencies), nothing is asserted. Arguments go to the
# micro-benchmarks (Google Benchmark flags); VORN_LATENCY_REPS sets the
# repetitions of the remote screen latency (20), which needs root.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/build/host"
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_BENCHMARKS=ON >/dev/null
cmake --build "$dir" -j "${VORN_JOBS:-$(nproc)}" --target remote_screen_bench remote_latency_bench
"$dir/bench/remote_screen_bench" "$@"
"$dir/bench/remote_latency_bench" "${VORN_LATENCY_REPS:-20}"
