#!/bin/sh
# Builds everything and runs the whole test suite: the host build, then the
# two MIPS builds (little- and big-endian) under qemu-user. Needs root for
# the network and mount namespaces the tests make.
#   VORN_TARGETS="host mipsel mips"  which builds to test (default these three;
#                                    "asan" is a host build with Address-, Leak-
#                                    and UndefinedBehaviorSanitizer, "fuzz" runs
#                                    scripts/fuzz.sh: every fuzz target for a
#                                    bounded time)
#   VORN_JOBS=N                      parallel build and test jobs
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"

jobs=${VORN_JOBS:-$(nproc)}
targets=${VORN_TARGETS:-host mipsel mips}
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
status=0
for t in $targets; do
    if [ "$t" = fuzz ]; then
        "$top/scripts/fuzz.sh" || status=1
        continue
    fi
    dir="$top/build/$t"
    skip="^$"
    echo "==> $t: configure and build in $dir"
    case $t in
        host)
            cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null ;;
        asan)
            # The sanitizer runtime is a library the box does not have. Unoptimised:
            # with the sanitizers g++ 12 warns falsely of uninitialised values.
            skip="PluginDependencies"
            cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Debug \
                -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_CXX_FLAGS="$sanitize" >/dev/null ;;
        mipsel | mips)
            cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
                -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-$t-linux-gnu.cmake" >/dev/null ;;
        *)
            echo "test: unknown target $t" >&2
            exit 2 ;;
    esac
    cmake --build "$dir" -j "$jobs"
    echo "==> $t: tests"
    if ! (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 -E "$skip"); then
        status=1
    fi
done
exit $status
