#!/bin/sh
# Makes the keys of a server disk and a client disk made from the samples:
# the server's dropbear host key, the client's key pair with its public half
# authorised on the server, and the server's host key in the client's
# known_hosts under the server's address.
#   samples/keys.sh SERVER_DISK CLIENT_DISK SERVER_ADDRESS
# Needs dropbearkey (dropbear-bin) and ssh-keygen (openssh-client).
set -eu
[ $# -eq 3 ] || { echo "usage: $0 SERVER_DISK CLIENT_DISK SERVER_ADDRESS" >&2; exit 2; }
server=$1/ProgramFiles/Settings/VornServer/sftp.d
client=$2/ProgramFiles/Settings/VornClient/sftp.d
mkdir -p "$server" "$client"
chmod 700 "$server" "$client"
rm -f "$server/host_key" "$client/id_ed25519" "$client/id_ed25519.pub"
dropbearkey -t ed25519 -f "$server/host_key" >/dev/null 2>&1
ssh-keygen -q -t ed25519 -N '' -C "VornClient" -f "$client/id_ed25519"
cp "$client/id_ed25519.pub" "$server/authorized_keys"
chmod 600 "$server/authorized_keys"
printf '%s %s\n' "$3" "$(dropbearkey -y -f "$server/host_key" | grep '^ssh-' | cut -d' ' -f1,2)" \
    >"$client/known_hosts"
