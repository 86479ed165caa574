#!/bin/sh
# Installs the Debian packages that are missing, by named group:
#   scripts/setup.sh [GROUP...]     (no group: every group)
# The demo asks for the groups it needs; scripts/test.sh, bench.sh and
# fuzz.sh for all of them. As root it installs what is missing, quietly: one
# line per group being installed, the package manager's whole output in a
# log file whose path it prints, and on a failure the reason and that path.
# Not as root it lists what to install.
# VORN_SETUP_CROSS=0 leaves out the cross group (even when asked for).
set -eu

# One group a line: its name, then its packages. Adding a group is a line.
groups='
build    cmake g++ make pkg-config binutils libgtest-dev libgmock-dev googletest libfreetype-dev fonts-dejavu-core libcpp-httplib-dev zlib1g-dev
lan      iproute2 util-linux procps coreutils netcat-openbsd
sftp     dropbear-bin openssh-sftp-server openssh-client sshfs fuse3 python3 wget socat
package  zip unzip git
bench    libbenchmark-dev valgrind
browser  chromium chromium-driver python3-selenium
fuzz     clang libclang-rt-14-dev
shares   samba smbclient smbnetfs nfs-ganesha nfs-ganesha-vfs libnfs-utils
busybox  busybox-static
cross    g++-mipsel-linux-gnu g++-mips-linux-gnu qemu-user
'

# The packages of the group named $1 ("" for an unknown name).
setup_group() {
    printf '%s\n' "$groups" | awk -v g="$1" '$1 == g { $1 = ""; sub(/^ +/, ""); print }'
}

# Of the packages in $@, those not installed.
setup_missing() {
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            printf ' %s' "$p"
        fi
    done
}

wanted=${*:-$(printf '%s\n' "$groups" | awk 'NF { print $1 }')}
todo=""     # "group:pkg,pkg" words for the groups with something missing
all=""
for g in $wanted; do
    [ "$g" = cross ] && [ "${VORN_SETUP_CROSS:-1}" = 0 ] && continue
    pkgs=$(setup_group "$g")
    if [ -z "$pkgs" ]; then
        echo "setup: no package group '$g'" >&2
        exit 2
    fi
    # shellcheck disable=SC2086
    missing=$(setup_missing $pkgs)
    if [ -n "$missing" ]; then
        todo="$todo $g:$(printf '%s' "$missing" | sed 's/^ //; s/ /,/g')"
        all="$all$missing"
    fi
done
[ -z "$todo" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages:$all" >&2
    echo "setup: install them as root: apt-get install -y$all" >&2
    exit 1
fi

log=${VORN_SETUP_LOG:-/tmp/vorn-setup.log}
: > "$log"
echo "setup: installing packages (the package manager's output: $log)"
# The reason of a failure: the package manager's last error line.
setup_fail() {
    reason=$(grep -E '^(E|Err):' "$log" | tail -n 1)
    echo "setup: $1 failed: ${reason:-see the log}" >&2
    echo "setup: full output in $log" >&2
    exit 1
}
export DEBIAN_FRONTEND=noninteractive
# For the shares group, policy-rc.d's 101 keeps the installs from starting
# daemons: a package's start of smbd or ganesha.nfsd would serve (and
# Samba's nmbd broadcast) from the machine's own network; the examples start
# them in the boxes. A policy the machine already has is left as it is.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ] && case " $todo" in *" shares:"*) true ;; *) false ;; esac; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
fi
apt-get update -q >>"$log" 2>&1 || setup_fail "apt-get update"
for entry in $todo; do
    g=${entry%%:*}
    pkgs=$(printf '%s' "${entry#*:}" | tr ',' ' ')
    echo "setup:   $g: $pkgs"
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $pkgs >>"$log" 2>&1 || setup_fail "installing $g"
done
