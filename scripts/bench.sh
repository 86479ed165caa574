#!/bin/sh
# The project's benchmark command (host only, as root: it makes network
# namespaces; needs valgrind). Builds the benchmarks and prints one table in
# which every figure stands next to its floor measured in the same run, and
# their ratio. Nothing is asserted.
#   scripts/bench.sh           every figure (about two minutes)
#   scripts/bench.sh --micro   the instruction counts and sizes only
# Google Benchmark programs in bench/ (every target named *_bench but
# plugin_bench) are run too; their figures join the table, each against
# the program's BM_Floor... figure. VORN_LATENCY_REPS sets the repetitions
# of the remote screen's key-to-picture latency (20).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh" build lan bench
dir="$top/build/host"
jobs=${VORN_JOBS:-$(nproc)}
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_BENCHMARKS=ON >/dev/null
targets=$(cmake --build "$dir" --target help | sed -n 's/^\.\.\. \([a-z_0-9]*_bench\)$/\1/p')
cmake --build "$dir" -j "$jobs" --target $targets
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
rows=""
for t in $targets; do
    [ "$t" = plugin_bench ] && continue
    echo "running $t" >&2
    "$dir/bench/$t" --benchmark_format=csv >"$tmp/$t.csv" 2>/dev/null
    rows="$rows --rows ${t%_bench}: $tmp/$t.csv"
done
# shellcheck disable=SC2086
"$dir/bench/plugin_bench" "$@" $rows
