#!/bin/sh
# Builds the fuzz targets with clang and libFuzzer (build/fuzz, Address- and
# UndefinedBehaviorSanitizer) and runs each for its share of a bounded time,
# starting from its checked-in seeds. A crash or a broken invariant fails
# the run; the input that caused it is left in build/fuzz/crashes/NAME/ and
# belongs, once fixed, in fuzz/NAME/regressions/. Needs root (the targets
# of the kit's file readers play a box in private namespaces).
#   VORN_FUZZ_SECONDS=N   time for all targets together (default 60)
#   VORN_FUZZ_TARGETS=".."  which targets (default every fuzz/*/ with seeds)
#   VORN_JOBS=N           parallel build jobs
# fuzz/NAME/flags, when present, holds extra libFuzzer options for NAME.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"

jobs=${VORN_JOBS:-$(nproc)}
total=${VORN_FUZZ_SECONDS:-60}
dir="$top/build/fuzz"
if [ -z "${VORN_FUZZ_TARGETS:-}" ]; then
    VORN_FUZZ_TARGETS=$(cd "$top/fuzz" && for d in */seeds; do printf '%s ' "${d%/seeds}"; done)
fi
count=$(echo $VORN_FUZZ_TARGETS | wc -w)
each=$((total / count))
[ "$each" -ge 1 ] || each=1

echo "==> fuzz: configure and build in $dir"
CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -DVORN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$jobs"

status=0
for name in $VORN_FUZZ_TARGETS; do
    corpus="$dir/corpus/$name"
    crashes="$dir/crashes/$name"
    log="$dir/logs/$name.log"
    mkdir -p "$corpus" "$crashes" "$dir/logs"
    flags=""
    if [ -f "$top/fuzz/$name/flags" ]; then
        flags=$(cat "$top/fuzz/$name/flags")
    fi
    echo "==> fuzz: $name for ${each}s"
    # New inputs go to the build's corpus; the seeds are only read.
    # shellcheck disable=SC2086
    if (cd "$dir" && "$dir/fuzz/fuzz_$name" -max_total_time="$each" -timeout=10 \
            -print_final_stats=1 -artifact_prefix="$crashes/" $flags \
            "$corpus" "$top/fuzz/$name/seeds") >"$log" 2>&1; then
        result="no crash"
    else
        result="FAILED, see $log; inputs in $crashes/"
        status=1
        grep -E "ERROR|invariant broken|SUMMARY|Test unit written" "$log" | head -n 8 || true
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -n 1 || true)
    echo "    $name: ${runs:-?} executions (${speed:-?}/s), ${cov:-cov: ?} edges, $result"
done
exit $status
