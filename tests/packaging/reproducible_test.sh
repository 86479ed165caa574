#!/bin/sh
# The release from two fresh clones of the tree's last commit at paths of
# different lengths below /tmp, each made by its own scripts/package.sh as
# a box owner's build machine would (the MIPS little-endian release, the
# set-up included): byte-identical release and debug archives, no clone's
# path in any of their files, plug-in files without debug sections, the
# headers dated by the commit. Uncommitted changes are not in the clones.
#   sh reproducible_test.sh TREE
# Exit status 77 (skipped) where the machine has no MIPS cross compiler.
set -eu
top=$1
fail() { echo "reproducible_test: $*" >&2; exit 1; }
if ! command -v mipsel-linux-gnu-g++ >/dev/null 2>&1; then
    echo "reproducible_test: no mipsel-linux-gnu-g++ (scripts/setup.sh cross): skipped"
    exit 77
fi
work=$(mktemp -d /tmp/vorn-reproducible.XXXXXX)
trap 'rm -rf "$work"' EXIT
version=$(head -n 1 "$top/VERSION")
release="vorn-$version-mipsel.zip"
debug="vorn-$version-mipsel-debug.zip"

for clone in a clone-at-a-longer-path; do
    git clone -q "$top" "$work/$clone" || fail "git clone $top failed"
    # The commit's own time, not one the caller's environment sets.
    env -u SOURCE_DATE_EPOCH VORN_DIST="$work/$clone.dist" VORN_JOBS="${VORN_JOBS:-2}" \
        sh "$work/$clone/scripts/package.sh" >"$work/$clone.out" 2>&1 ||
        fail "package.sh in $work/$clone failed: $(cat "$work/$clone.out")"
done
for zip in "$release" "$debug"; do
    cmp "$work/a.dist/$zip" "$work/clone-at-a-longer-path.dist/$zip" ||
        fail "$zip differs between the two clones"
done

mkdir "$work/unpacked"
unzip -q "$work/a.dist/$release" -d "$work/unpacked"
unzip -q "$work/a.dist/$debug" -d "$work/unpacked/debug"
if grep -rlF "$work" "$work/unpacked"; then
    fail "the files above hold a clone's path ($work/...)"
fi
commit=$(git -C "$top" log -1 --format=%ct)
date=$(date -u -d "@$commit" '+%Y-%m-%d %H:%M:%S')
for tap in VornServer VornClient; do
    file="$work/unpacked/ProgramFiles/Auto Start/$tap.tap"
    sections=$(readelf -S -W "$file") || fail "readelf failed on $tap.tap"
    if echo "$sections" | grep -q '\.debug_'; then
        fail "$tap.tap has debug sections: $(echo "$sections" | grep -o '\.debug_[a-z]*' | tr '\n' ' ')"
    fi
    strings -a "$file" | grep -qx "$date" || fail "$tap.tap's header is not dated $date, the commit's time"
    [ -s "$work/unpacked/debug/ProgramFiles/Auto Start/$tap.debug" ] || fail "no $tap.debug in $debug"
done
echo "reproducible_test: ok ($(wc -c <"$work/a.dist/$release") and $(wc -c <"$work/a.dist/$debug") bytes, dated $date)"
