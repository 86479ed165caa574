#!/bin/sh
# The main job: a server box and a client box on a private LAN of network
# namespaces (10.213.250.1 and .2), VornServer and VornClient on copies of
# samples/disk-server and samples/disk-client with the installed example
# scripts. The server shares its
# DataFiles folder and a web listing; the client mounts the share. The
# share is the installed example the option names: smb (the default: Samba's
# smbd, mounted with smbnetfs), sftp (dropbear, mounted with sshfs) or nfs
# (nfs-ganesha; without a kernel NFS client the client box cannot mount it,
# so a peer on the LAN reads it with nfs-cp instead). The demo says in a few
# lines what happens, then walks the life cycle: the share stopped and
# started from the server's screen, the server ended from its screen; each
# step is reported done or failed.
#   scripts/demo.sh [--share smb|sftp|nfs] [--interactive] [--verbose] [--keep]
# --interactive keeps both boxes running for you to drive (Ctrl-C ends):
# the server box also runs its remote-screen service, and one web page on
# the machine's loopback shows both boxes side by side (each box's own page,
# relayed by socat out of its namespace); --verbose shows every console
# line; the consoles are always kept in log files that the demo names;
# --keep keeps the box disks afterwards.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
interactive=0
verbose=0
keep=0
share=smb
usage() { echo "usage: $0 [--share smb|sftp|nfs] [--interactive] [--verbose] [--keep]" >&2; exit 2; }
while [ $# -gt 0 ]; do
    case $1 in
        --interactive) interactive=1; shift ;;
        --verbose) verbose=1; shift ;;
        --keep) keep=1; shift ;;
        --share)
            [ $# -ge 2 ] || usage
            share=$2
            shift 2
            ;;
        *) usage ;;
    esac
done
# The share's server script (NAME.control), the client's script, and what
# serves it on the server box.
case $share in
    smb) script=cifs; daemon=smbd ;;
    sftp) script=sftp; daemon=dropbear ;;
    nfs) script=nfs; daemon=ganesha.nfsd ;;
    *) usage ;;
esac
if [ "$(id -u)" -ne 0 ]; then
    echo "demo: run as root (it makes network and mount namespaces)" >&2
    exit 1
fi
say() { printf 'demo: %s\n' "$*"; }
step() { printf '  %-64s %s\n' "$1" "$2"; }

# Only what the demo needs: the build, the LAN's tools, the share's daemons
# (the SFTP group's also serve the web listing and its relays).
if [ "$share" = sftp ]; then
    "$top/scripts/setup.sh" build lan sftp
else
    "$top/scripts/setup.sh" build lan sftp shares
fi
build="$top/build/host"
say "building pvrsim and the plug-ins in $build"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target pvrsim VornServer VornClient >/dev/null
pvrsim="$build/firmware/pvrsim"

run=$(mktemp -d /tmp/vorn-demo.XXXXXX)
# The boxes load the plug-in files as a box owner installs them.
cmake --install "$build" --prefix "$run/install" >/dev/null
taps="$run/install/ProgramFiles/Auto Start"
net=vdemo$$
lan=${net}l
pids=""
tails=""
relays=""
# Each box's web page inside its own namespace (interactive mode only)
box_port=8000
box_web=127.0.0.1:$box_port
# Ends the web relays (each leads its own process group, which holds its
# per-connection children) and the boxes, by process id: every process a
# box started (its scripts' daemons too) ends with the box.
cleanup() {
    trap - EXIT INT TERM
    for p in $relays; do kill -TERM "-$p" 2>/dev/null || true; done
    for p in $relays; do wait "$p" 2>/dev/null || true; done
    for p in $pids; do kill -TERM "$p" 2>/dev/null || true; done
    for p in $pids; do wait "$p" 2>/dev/null || true; done
    for p in $tails; do kill -TERM "$p" 2>/dev/null || true; done
    for ns in "$lan" "${net}h1" "${net}h2"; do ip netns del "$ns" 2>/dev/null || true; done
    if [ "$keep" = 1 ]; then say "disks and logs kept in $run"; else rm -rf "$run"; fi
}
trap cleanup EXIT
trap 'exit 0' INT TERM

ip netns add "$lan"
ip -n "$lan" link add br0 type bridge
ip -n "$lan" link set br0 up
# A switch, not a firewall: frames crossing br0 skip iptables.
for t in iptables ip6tables arptables; do
    ip netns exec "$lan" sh -c "echo 0 > /proc/sys/net/bridge/bridge-nf-call-$t" 2>/dev/null || true
done
# host N MAC: a namespace with eth0 = 10.213.250.N on the bridge
host() {
    ns=${net}h$1
    ip netns add "$ns"
    ip -n "$lan" link add "v$1" type veth peer name eth0 netns "$ns"
    ip -n "$lan" link set "v$1" master br0 up
    ip -n "$ns" link set lo up
    ip -n "$ns" link set eth0 address "$2" up
    ip -n "$ns" addr add "10.213.250.$1/24" dev eth0
    ip -n "$ns" route add default dev eth0
}
host 1 02:56:4f:52:4e:01
host 2 02:56:4f:52:4e:02
server_ip=10.213.250.1
server_id=02564F524E01
point=/mnt/hd/Network/$server_id/DataFiles

# The disks (the samples' settings), the installed example scripts of the
# share and of the web listing, the keys (the client's key authorised on the
# server, the server's host key known to the client) and a few recordings.
cp -a "$top/samples/disk-server" "$run/server"
cp -a "$top/samples/disk-client" "$run/client"
installed=$run/install/ProgramFiles/Settings
cp "$installed/VornServer/$script.control" "$installed/VornServer/$script.shutdown" \
    "$installed/VornServer/web.control" "$installed/VornServer/web.shutdown" \
    "$run/server/ProgramFiles/Settings/VornServer/"
cp "$installed/VornClient/$script" "$installed/VornClient/http" "$run/client/ProgramFiles/Settings/VornClient/"
"$top/samples/keys.sh" "$run/server" "$run/client" "$server_ip"
mkdir -p "$run/server/DataFiles/Films"
head -c 3000000 /dev/urandom >"$run/server/DataFiles/News at Ten.rec"
head -c 2000000 /dev/urandom >"$run/server/DataFiles/Cartoons.rec"
head -c 5000000 /dev/urandom >"$run/server/DataFiles/Films/Casablanca.rec"
say "the $share share; disks in $run; consoles logged to $run/server.log and $run/client.log"

# box NAME N: pvrsim with the box's plug-in on its disk, in host N; in the
# interactive mode with its web page, and the server with its remote screen.
box() {
    who=$1
    ns=${net}h$2
    shift 2
    case $who in server) tap=VornServer; title="Server box" ;; *) tap=VornClient; title="Client box" ;; esac
    if [ "$interactive" = 1 ]; then
        set -- --web "$box_web" --name "$title"
        if [ "$who" = server ]; then set -- "$@" --remote-screen 1413; fi
    fi
    # nfs-ganesha and the kernel's NFS and CIFS clients need the machine's
    # privilege; the other shares run in boxes of their own users.
    if [ "$share" = nfs ] || { [ "$share" = smb ] && [ "$who" = client ] &&
        grep -qw cifs /proc/filesystems; }; then
        set -- "$@" --host-privilege
    fi
    : >"$run/$who.log"
    # `ip netns exec` execs pvrsim, so $! is pvrsim's process id: SIGTERM
    # to it quits the box, and every process of the box ends with it.
    ip netns exec "$ns" "$pvrsim" --disk "$run/$who" --tap "$taps/$tap.tap" \
        --control "$run/$who.sock" "$@" >"$run/$who.log" 2>&1 </dev/null &
    eval "${who}_pid=$!"
    pids="$pids $!"
    if [ "$verbose" = 1 ]; then
        tail -n +1 --pid="$!" -f "$run/$who.log" | sed -u "s/^/$who| /" &
        tails="$tails $!"
    fi
}
# free_port N: the first TCP port from N up that nothing on the machine's
# loopback listens on
free_port() {
    p=$1
    while ss -Hltn "sport = :$p" | grep -q .; do p=$((p + 1)); done
    echo "$p"
}
# relay PORT N: the machine's 127.0.0.1:PORT to the web page of the box in
# host N. A connection starts a socat inside the box's namespace; setsid
# makes the relay lead a process group that the clean-up ends whole.
relay() {
    setsid socat "TCP-LISTEN:$1,bind=127.0.0.1,fork,reuseaddr" \
        "EXEC:ip netns exec ${net}h$2 socat STDIO TCP\:127.0.0.1\:$box_port" >>"$run/relay.log" 2>&1 </dev/null &
    relays="$relays $!"
}
# answers PORT: the page at http://127.0.0.1:PORT/ answers with 200
answers() {
    wget -q --no-proxy -t 1 -T 5 -O /dev/null "http://127.0.0.1:$1/"
}
# ctl BOX COMMAND: one control command, its answer line
ctl() { printf '%s\n' "$2" | timeout 60 nc -N -U "$run/$1.sock" 2>/dev/null | head -n 1; }
key() { [ "$(ctl "$1" "key $2")" = ok ]; }
# mark BOX: the number of console lines so far; seen BOX MARK TEXT SECONDS:
# waits until a line after MARK holds TEXT.
mark() { wc -l <"$run/$1.log"; }
seen() {
    i=0
    while [ "$i" -lt $(($4 * 5)) ]; do
        tail -n +"$(($2 + 1))" "$run/$1.log" | grep -qF -- "$3" && return 0
        sleep 0.2
        i=$((i + 1))
    done
    return 1
}
# init_of PID: the one child of the pvrsim process PID, the init of the
# box's PID namespace, which is in the box's mount namespace.
init_of() { set -- $(cat "/proc/$1/task/$1/children"); echo "$1"; }
# In the box's user namespace too (when it has one of its own), as its root:
# what the box mounted through FUSE is the box root's alone.
in_client() {
    if [ "$(readlink /proc/self/ns/user)" != "$(readlink "/proc/$client_init/ns/user")" ]; then
        nsenter -t "$client_init" -U -m -p -- "$@"
    else
        nsenter -t "$client_init" -m -p -- "$@"
    fi
}
mounted() { in_client grep -q "^[^ ]* $point \(fuse\|nfs\|cifs\)" /proc/mounts; }
# A peer on the LAN (a program in the client's host, outside its box) reads
# a recording of the NFS share byte for byte.
peer_reads() {
    rm -f "$run/peer.rec"
    ip netns exec "${net}h2" timeout 20 nfs-cp "nfs://$server_ip/mnt/hd/DataFiles/Cartoons.rec?version=4" \
        "$run/peer.rec" >/dev/null 2>&1 && cmp -s "$run/peer.rec" "$run/server/DataFiles/Cartoons.rec"
}
# until_peer YES|NO SECONDS: waits until peer_reads gives the answer.
until_peer() {
    i=0
    while [ "$i" -lt "$2" ]; do
        if peer_reads; then [ "$1" = yes ] && return 0; else [ "$1" = no ] && return 0; fi
        sleep 1
        i=$((i + 1))
    done
    return 1
}
# The daemons serving the share that run in the server's host.
daemons() {
    for p in $(ip netns pids "${net}h1"); do
        [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$daemon" ] && echo "$p"
    done
}
mounted_line="Living Room PVR: DataFiles mounted on $point"
unmounted_line="Living Room PVR: DataFiles unmounted"
services() {
    sed -n "s/.*VornServer: Name = '[^']*', protocol = '[^']*', description = '\([^']*\)', status = '\([0-9]*\)'.*/\2 \1/p" \
        "$run/server.log" | tail -n "$1" | while read -r status text; do
        if [ "$status" = 0 ]; then echo "    - $text (not running)"; else echo "    - $text (running)"; fi
    done
}

# failed STEP REASON...: the step's line and why; the step is counted.
failures=0
failed() {
    step "$1" "FAILED"
    shift
    for line in "$@"; do echo "    $line"; done
    failures=$((failures + 1))
}
yes_no() { if "$@"; then echo yes; else echo no; fi; }
# The description the client's share script gave last.
share_said() {
    tail -n +"$(($1 + 1))" "$run/client.log" | grep -F "description = 'Living Room PVR: " |
        grep -vF "web listing" | tail -n 1 | sed "s/.*description = '\(.*\)'.*/\1/"
}
stopped() { say "the demo cannot go on; see $run/server.log and $run/client.log"; exit 1; }

say "the boxes start:"
# The client listens first, so that it hears the server's first broadcast.
box client 2
sleep 1
box server 1
what="server box up at $server_ip (id $server_id), its services:"
if seen server 0 "Listening socket" 30; then
    step "$what" "done"
    services 2
else
    failed "$what" "$(tail -n 1 "$run/server.log")"
    stopped
fi
what="client box (10.213.250.2) found the server and connected"
if seen client 0 "runClientScript: control = 0" 20; then
    client_init=$(init_of "$client_pid")
    step "$what" "done"
else
    failed "$what" "in 20 s the client ran no script for a server"
    stopped
fi
# A client box without a kernel NFS client says so; a peer reads the NFS
# share then, and the life cycle is followed by what the peer reads.
via=mount
if [ "$share" = nfs ] && seen client 0 "kernel has no NFS client" 20; then
    via=peer
    step "the client's nfs script cannot mount, it says:" "done"
    echo "    $(share_said 0)"
    what="a peer on the LAN reads the share with nfs-cp, byte for byte"
    if until_peer yes 20; then
        step "$what" "done"
    else
        failed "$what" "nfs-cp read nothing or other bytes"
        stopped
    fi
fi
if [ "$via" = mount ]; then
    what="share mounted on the client; the client now sees:"
    if seen client 0 "$mounted_line" 30 && mounted; then
        step "$what" "done"
        in_client ls -lR "$point" | sed 's/^./    &/'
    else
        failed "$what" "the client's $script script: $(share_said 0)"
        stopped
    fi
    what="playback started on the client from the share"
    answer=$(ctl client "play $point/Cartoons.rec")
    playing=$(ctl client playing)
    if [ "$answer" = ok ] && [ "$playing" = "ok $point/Cartoons.rec" ]; then
        step "$what" "done"
    else
        failed "$what" "play: $answer; playing: ${playing#ok }"
        stopped
    fi
fi

if [ "$interactive" = 1 ]; then
    # Both boxes' pages relayed to the machine's loopback, and one page that
    # shows them side by side: a static page with a frame for each (every
    # box page keeps its own origin, so its requests go to its own box).
    page_port=$(free_port 8080)
    server_port=$(free_port $((page_port + 1)))
    client_port=$(free_port $((server_port + 1)))
    relay "$server_port" 1
    relay "$client_port" 2
    mkdir "$run/page"
    cat >"$run/page/index.html" <<PAGE
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="icon" href="data:,">
<title>Two boxes: server and client</title>
<style>
body { margin: 0; font: 14px/1.4 sans-serif; background: #15161a; color: #e8e8e8; }
header { padding: 0.4em 1em; }
h1 { font-size: 1.2em; margin: 0; }
header p { margin: 0.2em 0; color: #b8bcc6; }
kbd { font: inherit; background: #3a3d45; border-radius: 0.3em; padding: 0 0.3em; }
a { color: #9cc4ff; }
main { display: grid; grid-template-columns: repeat(auto-fit, minmax(600px, 1fr)); gap: 0.5em;
       padding: 0 0.5em 0.5em; }
h2 { font-size: 1em; margin: 0.2em 0.5em; font-weight: normal; }
iframe { display: block; width: 100%; height: calc(100vh - 6.5em); min-height: 480px; border: 0;
         background: #1d1f24; }
</style>
</head>
<body>
<header>
  <h1>Two boxes on a private LAN: the server ($server_ip) shares its recordings, the client mounts them</h1>
  <p>On the client box, <kbd>Sat</kbd> opens the list of servers and <kbd>Yellow</kbd> (F3) shows
    the server box's screen inside the client's: its keys then drive the server (<kbd>PlayList</kbd>
    opens the service list) and <kbd>Mute</kbd> gives the client its own screen back.
    On the server box, <kbd>PlayList</kbd> opens the service list. Click into a box before typing.</p>
</header>
<main>
  <section>
    <h2><a href="http://127.0.0.1:$server_port/" target="_blank">Server box</a> (10.213.250.1)</h2>
    <iframe src="http://127.0.0.1:$server_port/" title="Server box"></iframe>
  </section>
  <section>
    <h2><a href="http://127.0.0.1:$client_port/" target="_blank">Client box</a> (10.213.250.2)</h2>
    <iframe src="http://127.0.0.1:$client_port/" title="Client box"></iframe>
  </section>
</main>
</body>
</html>
PAGE
    setsid python3 -m http.server --bind 127.0.0.1 --directory "$run/page" "$page_port" \
        >>"$run/relay.log" 2>&1 </dev/null &
    relays="$relays $!"
    i=0
    until answers "$page_port" && answers "$server_port" && answers "$client_port"; do
        i=$((i + 1))
        if [ "$i" -ge 50 ]; then
            say "the web pages do not answer; see $run/relay.log"
            exit 1
        fi
        sleep 0.1
    done
    cat <<HELP
demo: both boxes keep running, the server with its remote-screen service (port 1413).
  Open http://127.0.0.1:$page_port/ for both boxes side by side, or each alone:
    server box  http://127.0.0.1:$server_port/
    client box  http://127.0.0.1:$client_port/
  On the client, Sat opens the server list and Yellow shows the server's screen
  inside the client's (Mute gives it back). The control sockets take the same keys
  by name (pvrsim --help lists them):
    printf 'key PlayList\n' | nc -N -U $run/server.sock   # the server's service list
  then on that list: Down, Up, Stop, Play, Pause (exclusion from the start),
  Exit, Red (ends VornServer);
    printf 'snapshot /tmp/server.png\n' | nc -N -U $run/server.sock   # a picture of its screen
    printf 'playing\n' | nc -N -U $run/client.sock        # the client's playback
    nsenter -t $client_init -U -m -p ls -l $point   # what the client sees
  Consoles: tail -f $run/server.log $run/client.log
demo: to quit, press Ctrl-C here (or send SIGTERM to $$): it ends both boxes, the
  relays and the page, and removes the namespaces.
HELP
    for p in $pids; do wait "$p" || true; done
    exit 0
fi

say "now the life cycle, driven from the server's screen:"
# 1. Stop: the service list opens with its first line, the share, selected.
what="share stopped on the server, client unmounted"
[ "$via" = peer ] && what="share stopped on the server, the peer reads nothing"
m=$(mark client)
if ! key server PlayList || ! key server Stop; then
    failed "$what" "the server's control socket refused the keys"
elif [ "$via" = peer ]; then
    if until_peer no 15 && [ -z "$(daemons)" ]; then
        step "$what" "done"
    else
        failed "$what" "$daemon processes left: $(daemons | tr '\n' ' ')"
    fi
elif seen client "$m" "$unmounted_line" 15 && ! mounted; then
    step "$what" "done"
else
    failed "$what" "the client's $script script: $(share_said "$m"); mounted: $(yes_no mounted)"
fi
# 2. Play on the same line starts it again; the next status message mounts it.
what="share started again on the server, client mounted it"
[ "$via" = peer ] && what="share started again on the server, the peer reads it"
m=$(mark client)
if [ "$via" = peer ]; then
    if key server Play && until_peer yes 30; then
        step "$what" "done"
    else
        failed "$what" "nfs-cp read nothing or other bytes"
    fi
elif key server Play && seen client "$m" "$mounted_line" 30 && mounted; then
    step "$what" "done"
else
    failed "$what" "the client's $script script: $(share_said "$m"); mounted: $(yes_no mounted)"
fi
# 3. Red on the service list ends VornServer: the client stops its playback
# from the share and unmounts.
what="server ended, client stopped its playback and unmounted"
[ "$via" = peer ] && what="server ended, its NFS server with it"
ctl client "play $point/Films/Casablanca.rec" >/dev/null
m=$(mark client)
if [ "$via" = peer ]; then
    if key server Red && until_peer no 20 && [ -z "$(daemons)" ]; then
        step "$what" "done"
    else
        failed "$what" "$daemon processes left: $(daemons | tr '\n' ' ')"
    fi
elif key server Red && seen client "$m" "$unmounted_line" 20 && [ "$(ctl client playing)" = "ok none" ] &&
    ! mounted; then
    step "$what" "done"
else
    failed "$what" "the client's $script script: $(share_said "$m"); playing: $(ctl client playing | sed 's/^ok //');" \
        "mounted: $(yes_no mounted)"
fi
ctl client quit >/dev/null || true
if [ "$failures" = 0 ]; then say "all steps done"; else say "$failures step(s) failed"; fi
[ "$keep" = 1 ] || say "(--keep keeps the disks and logs)"
[ "$failures" = 0 ]
