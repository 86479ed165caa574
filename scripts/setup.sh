#!/bin/sh
# Installs the Debian packages the build, the tests and the demo need (the
# demo's and the end-to-end tests' daemons: dropbear, sftp-server, sshfs;
# socat relays the demo's web pages out of the boxes' namespaces; valgrind
# counts the benchmark's instructions).
# As root it installs what is missing; otherwise it lists what to install.
# VORN_SETUP_CROSS=0 leaves out the MIPS cross compilers and qemu-user.
set -eu

packages="cmake g++ make pkg-config binutils libgtest-dev libgmock-dev googletest libbenchmark-dev
libfreetype-dev fonts-dejavu-core iproute2 util-linux procps
coreutils netcat-openbsd dropbear-bin openssh-sftp-server openssh-client sshfs fuse3 python3 wget
libcpp-httplib-dev zlib1g-dev chromium chromium-driver python3-selenium socat
clang libclang-rt-14-dev valgrind"
if [ "${VORN_SETUP_CROSS:-1}" != 0 ]; then
    packages="$packages g++-mipsel-linux-gnu g++-mips-linux-gnu qemu-user"
fi

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages:$missing" >&2
    echo "setup: install them as root: apt-get install -y$missing" >&2
    exit 1
fi
echo "setup: installing$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
