#!/bin/sh
# The release archive for a box: dist/vorn-VERSION-ARCH.zip holding the
# install layout (the plug-in files, their default settings, the example
# scripts), README.txt for the box owner and SHA256SUMS of every file; and
# beside it dist/vorn-VERSION-ARCH-debug.zip with the plug-in files' debug
# information (ProgramFiles/Auto Start/NAME.debug, found by gdb when it lies
# beside NAME.tap) and its SHA256SUMS. It prints the two archives' paths.
#   scripts/package.sh            the MIPS little-endian box (build/mipsel)
#   scripts/package.sh BUILD      an existing build folder as it is
# VERSION is the first line of the tree's VERSION file; ARCH the build's processor. The
# archives go to $VORN_DIST (default dist/ at the top of the tree).
# The same commit gives byte-identical archives wherever it is cloned: the
# build names no path of the machine and dates the plug-in headers by the
# last commit (cmake/VornPlugin.cmake); here every entry gets that time,
# fixed permissions and a sorted place.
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
# The commit time the build dated its plug-in headers by, to the even
# second below it: a zip entry's time counts two-second steps.
if ! stamp=$(cat "$build/source-date-epoch" 2>/dev/null); then
    echo "package: $build/source-date-epoch is missing: build the plug-ins there first" >&2
    exit 1
fi
stamp=$((stamp - stamp % 2))
mkdir -p "$dist"
dist=$(cd "$dist" && pwd)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/release" >/dev/null
cmake --install "$build" --prefix "$stage/debug" --component debug >/dev/null
sed "s/@VERSION@/$version/g" "$top/scripts/package-readme.txt" >"$stage/release/README.txt"

# package_zip FOLDER ARCHIVE: FOLDER's files with their SHA256SUMS, each
# entry at the commit's time (UTC, as zip keeps local times), mode 755 or
# 644 by its owner's execute bit, in byte order of the names, without the
# extra fields that would carry the machine's owners and times.
package_zip() {
    (
        cd "$1"
        find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort | while IFS= read -r f; do
            sha256sum "$f"
        done >SHA256SUMS
        find . -type d -exec chmod 755 {} +
        find . -type f -perm -0100 -exec chmod 755 {} +
        find . -type f ! -perm -0100 -exec chmod 644 {} +
        find . -exec touch -h -d "@$stamp" {} +
        rm -f "$2"
        find . -type f | sed 's|^\./||' | LC_ALL=C sort | TZ=UTC zip -q -X -@ "$2"
    )
}
package_zip "$stage/release" "$dist/$name.zip"
package_zip "$stage/debug" "$dist/$name-debug.zip"
echo "$dist/$name.zip"
echo "$dist/$name-debug.zip"
