#!/bin/sh
# Builds everything and runs the whole test suite: the host build, then the
# two MIPS builds (little- and big-endian) under qemu-user. Needs root for
# the network and mount namespaces the tests make.
#   VORN_TARGETS="host mipsel mips"  which builds to test (default all three)
#   VORN_JOBS=N                      parallel build and test jobs
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"

jobs=${VORN_JOBS:-$(nproc)}
targets=${VORN_TARGETS:-host mipsel mips}
status=0
for t in $targets; do
    dir="$top/build/$t"
    case $t in
        host) toolchain="" ;;
        *) toolchain="-DCMAKE_TOOLCHAIN_FILE=$top/cmake/toolchain-$t-linux-gnu.cmake" ;;
    esac
    echo "==> $t: configure and build in $dir"
    # shellcheck disable=SC2086
    cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo $toolchain >/dev/null
    cmake --build "$dir" -j "$jobs"
    echo "==> $t: tests"
    if ! (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600); then
        status=1
    fi
done
exit $status
