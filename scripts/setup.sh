#!/bin/sh
# Installs the Debian packages the build, the tests and the demo need (the
# demo's and the end-to-end tests' daemons: dropbear, sftp-server, sshfs;
# socat relays the demo's web pages out of the boxes' namespaces; valgrind
# counts the benchmark's instructions).
# The package installs start no daemon: a package's start of smbd or
# ganesha.nfsd would serve (and Samba's nmbd broadcast) from the machine's
# own network; the examples start them inside the boxes.
# As root it installs what is missing; otherwise it lists what to install.
# VORN_SETUP_CROSS=0 leaves out the MIPS cross compilers and qemu-user.
set -eu

packages="cmake g++ make pkg-config binutils libgtest-dev libgmock-dev googletest libbenchmark-dev
libfreetype-dev fonts-dejavu-core iproute2 util-linux procps
coreutils netcat-openbsd dropbear-bin openssh-sftp-server openssh-client sshfs fuse3 python3 wget
libcpp-httplib-dev zlib1g-dev chromium chromium-driver python3-selenium socat
clang libclang-rt-14-dev valgrind"
# The NFS and SMB examples, their peers and the SMB client's FUSE mount.
shares="samba smbclient smbnetfs nfs-ganesha nfs-ganesha-vfs libnfs-utils"
packages="$packages $shares"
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
# policy-rc.d's 101 keeps the installs from starting daemons; one the
# machine already has is left as it is.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    made_policy=1
fi
status=0
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing || status=$?
[ "$made_policy" = 0 ] || rm -f "$policy"
exit "$status"
