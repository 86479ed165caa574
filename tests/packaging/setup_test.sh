#!/bin/sh
# scripts/setup.sh as a first run sees it, with the package manager
# replaced by stubs on PATH (dpkg-query knows the packages in $fake/have,
# apt-get appends its calls to the log and fails on "socat", id says root):
# one line per group it installs, the log's path, nothing of apt's output,
# and on a failure the package manager's reason and the log's path.
set -eu
top=$1
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
mkdir "$fake/bin"
cat >"$fake/bin/dpkg-query" <<'STUB'
#!/bin/sh
for p; do :; done
grep -qx "$p" "$FAKE/have" && echo "install ok installed"
exit 0
STUB
cat >"$fake/bin/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $*"
echo "Reading package lists... Done"
case " $* " in
*" socat "*) echo "E: Unable to locate package socat"; exit 100 ;;
esac
exit 0
STUB
printf '#!/bin/sh\necho 0\n' >"$fake/bin/id"
chmod +x "$fake/bin/"*
export FAKE="$fake" PATH="$fake/bin:$PATH" VORN_SETUP_LOG="$fake/setup.log"
fail() { echo "setup_test: $*" >&2; exit 1; }

# Everything of the build group there but cmake, all of lan there (the
# groups' packages as setup.sh lists them).
awk '$1 == "build" || $1 == "lan" { for (i = 2; i <= NF; i++) print $i }' "$top/scripts/setup.sh" |
    grep -vx cmake >"$fake/have"
grep -qx g++ "$fake/have" && grep -qx netcat-openbsd "$fake/have" || fail "no build or lan group in setup.sh"
out=$(sh "$top/scripts/setup.sh" build lan 2>&1) || fail "setup failed: $out"
want="setup: installing packages (the package manager's output: $fake/setup.log)
setup:   build: cmake"
[ "$out" = "$want" ] || fail "printed:
$out
expected:
$want"
grep -q '^apt-get install -y -q --no-install-recommends cmake$' "$fake/setup.log" || fail "no install of cmake in the log"

# Nothing missing: nothing printed, apt-get not run.
echo cmake >>"$fake/have"
: >"$fake/setup.log"
out=$(sh "$top/scripts/setup.sh" build lan 2>&1) || fail "setup failed with nothing to do"
[ -z "$out" ] && [ ! -s "$fake/setup.log" ] || fail "with nothing missing it printed '$out'"

# A group whose install fails: its reason and the log's path, status 1.
status=0
out=$(sh "$top/scripts/setup.sh" sftp 2>&1) || status=$?
[ "$status" = 1 ] || fail "a failed install gave status $status"
echo "$out" | grep -qx "setup: installing sftp failed: E: Unable to locate package socat" ||
    fail "no reason in:
$out"
echo "$out" | grep -qx "setup: full output in $fake/setup.log" || fail "no log path in:
$out"
echo "$out" | grep -q "Reading package lists" && fail "apt's output reached the terminal"

# An unknown group is refused.
status=0
sh "$top/scripts/setup.sh" nosuch >/dev/null 2>&1 || status=$?
[ "$status" = 2 ] || fail "an unknown group gave status $status"
echo "setup_test: ok"
