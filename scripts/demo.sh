#!/bin/sh
# The main job: builds the project, then runs a small home network in
# network namespaces of its own: a server box (VornServer on a copy of
# samples/disk-server) and a client box (VornClient on a copy of
# samples/disk-client) joined by a bridge. Both consoles are shown, prefixed
# with the box's name. Runs until Ctrl-C, or for --seconds N.
#   scripts/demo.sh [--seconds N] [--server-only] [--keep]
# Each box has a control socket (printed at start) that accepts pvrsim's
# commands, for example with: printf 'key 0x10042\n' | nc -U SOCKET
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=0
with_client=1
keep=0
while [ $# -gt 0 ]; do
    case $1 in
        --seconds) seconds=$2; shift 2 ;;
        --server-only) with_client=0; shift ;;
        --keep) keep=1; shift ;;
        *) echo "usage: $0 [--seconds N] [--server-only] [--keep]" >&2; exit 2 ;;
    esac
done
if [ "$(id -u)" -ne 0 ]; then
    echo "demo: run as root (it makes network namespaces)" >&2
    exit 1
fi
"$top/scripts/setup.sh"

build="$top/build/host"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target pvrsim VornServer VornClient >/dev/null
pvrsim="$build/firmware/pvrsim"
taps="$build/taps"

run=$(mktemp -d /tmp/vorn-demo.XXXXXX)
lan="vdemo$$l"
pids=""
tails=""
cleanup() {
    trap - EXIT INT TERM
    for p in $pids; do kill -TERM "$p" 2>/dev/null || true; done
    for p in $pids; do wait "$p" 2>/dev/null || true; done
    sleep 0.2
    for p in $tails; do kill -TERM "$p" 2>/dev/null || true; done
    for ns in "$lan" "vdemo$$h1" "vdemo$$h2"; do ip netns del "$ns" 2>/dev/null || true; done
    if [ "$keep" = 1 ]; then echo "demo: disks kept in $run"; else rm -rf "$run"; fi
}
trap cleanup EXIT
trap 'exit 0' INT TERM

ip netns add "$lan"
ip -n "$lan" link add br0 type bridge
ip -n "$lan" link set br0 up

# host N MAC: a namespace vdemo<pid>hN with eth0 = 10.213.250.N on the bridge
host() {
    ns="vdemo$$h$1"
    ip netns add "$ns"
    ip -n "$lan" link add "v$1" type veth peer name eth0 netns "$ns"
    ip -n "$lan" link set "v$1" master br0 up
    ip -n "$ns" link set lo up
    ip -n "$ns" link set eth0 address "$2" up
    ip -n "$ns" addr add "10.213.250.$1/24" dev eth0
    ip -n "$ns" route add default dev eth0
}

# box NAME N TAP SAMPLE: starts pvrsim in host N on a copy of the sample disk
box() {
    mkdir -p "$run/$1"
    cp -a "$top/samples/$4/." "$run/$1/"
    echo "demo: $1 box at 10.213.250.$2, disk $run/$1, control socket $run/$1.sock"
    : >"$run/$1.console"
    # `ip netns exec` execs pvrsim, so $! is the box's own process id.
    ip netns exec "vdemo$$h$2" "$pvrsim" --disk "$run/$1" --tap "$taps/$3.tap" \
        --control "$run/$1.sock" >"$run/$1.console" 2>&1 </dev/null &
    pid=$!
    pids="$pids $pid"
    tail -n +1 --pid="$pid" -f "$run/$1.console" | sed -u "s/^/$1| /" &
    tails="$tails $!"
}

host 1 02:56:4f:52:4e:01
# The client listens first, so that it hears the server's first broadcast.
if [ "$with_client" = 1 ]; then
    host 2 02:56:4f:52:4e:02
    box client 2 VornClient disk-client
    sleep 1
fi
box server 1 VornServer disk-server

if [ "$seconds" -gt 0 ]; then
    sleep "$seconds"
else
    for p in $pids; do wait "$p" || true; done
fi
