#!/bin/sh
# The release archive for a box: dist/vorn-VERSION-ARCH.zip holding the
# install layout (the plug-in files, their default settings, the example
# scripts), README.txt for the box owner and SHA256SUMS of every file.
#   scripts/package.sh            the MIPS little-endian box (build/mipsel)
#   scripts/package.sh BUILD      an existing build folder as it is
# VERSION is the first line of the tree's VERSION file; ARCH the build's processor. The
# archive goes to $VORN_DIST (default dist/ at the top of the tree).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
version=$(head -n 1 "$top/VERSION")
dist=${VORN_DIST:-$top/dist}
if [ $# -gt 0 ]; then
    build=$(cd "$1" && pwd)
else
    "$top/scripts/setup.sh" build cross package
    build="$top/build/mipsel"
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-mipsel-linux-gnu.cmake" >/dev/null
    cmake --build "$build" -j "${VORN_JOBS:-$(nproc)}" --target VornServer VornClient >/dev/null
fi
arch=$(sed -n 's/^set(CMAKE_SYSTEM_PROCESSOR "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeSystem.cmake | head -n 1)
name="vorn-$version-$arch"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" >/dev/null
sed "s/@VERSION@/$version/g" "$top/scripts/package-readme.txt" >"$stage/README.txt"
# Every file with the time of the release's commit, so that the same tree
# gives the same archive.
stamp=$(git -C "$top" log -1 --format=%ct 2>/dev/null || echo 0)
(
    cd "$stage"
    find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort | while IFS= read -r f; do
        sha256sum "$f"
    done >SHA256SUMS
    find . -exec touch -h -d "@$stamp" {} +
    mkdir -p "$dist"
    rm -f "$dist/$name.zip"
    find . -type f | sed 's|^\./||' | LC_ALL=C sort | zip -q -X -@ "$dist/$name.zip"
)
echo "$dist/$name.zip"
