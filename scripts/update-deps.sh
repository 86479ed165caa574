#!/bin/sh
# Rewrites the plug-ins' load-time dependency lists (tests/packaging) from
# the plug-in files of each target (build/TARGET/taps, the files the tests
# load and the install layout ships); review the diff before committing.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
for t in ${VORN_TARGETS:-host mipsel mips}; do
    dir="$top/build/$t"
    arch=$(grep -h '^set(CMAKE_SYSTEM_PROCESSOR' "$dir"/CMakeFiles/*/CMakeSystem.cmake | sed 's/.*"\(.*\)".*/\1/')
    for tap in VornServer VornClient; do
        cmake -DUPDATE=ON -DTAP="$dir/taps/$tap.tap" \
            -DEXPECTED="$top/tests/packaging/$tap.$arch.deps" -P "$top/tests/packaging/check_deps.cmake"
    done
done
