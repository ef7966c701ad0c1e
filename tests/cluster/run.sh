#!/usr/bin/env bash
# A dask.distributed cluster of hosts on one machine, each host a network
# namespace of its own, joined by a bridge, each with its own mount of a
# read-only squashfs image on a loop device of its own, at the same path:
# as machines that mount one file server see a file, with the same bytes
# and times under device numbers of their own.
#
#   tests/cluster/run.sh --preflight
#   tests/cluster/run.sh test  PYTHON PACKAGE_DIR TESTKIT_DIR
#   tests/cluster/run.sh bench PYTHON PACKAGE_DIR TESTKIT_DIR [BENCH ARGS...]
#
# --preflight only says whether this machine can run it (as make
# cluster-test asks before installing anything).  `test` runs
# cluster_check.py on the client host: h0 holds the scheduler and the
# client, h1 and h2 mount the movie, h3 mounts an image holding another
# movie of the same size and time at the same path, h4 has no such file,
# and h5 mounts the movie's image at another path.  `bench` runs
# bench/cluster_bench.py with h1 and h2 of two processes each.  The hosts' addresses are in 10.0.0.0/8, on a bridge in
# a namespace of its own: nothing is added to the machine's own network.
# Every name carries this script's process id, and everything made is
# removed at the end, on failure and interruption too.  Exits 77, after
# one line `skipped: <reason>`, where namespaces, loop devices or squashfs
# cannot be had.
set -uo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

skip() {
    echo "skipped: $*"
    exit 77
}

preflight() {
    [ "$(id -u)" -eq 0 ] || skip "not root: the cluster test needs network namespaces, loop devices and mounts"
    [ "$(uname -s)" = Linux ] || skip "not Linux: the cluster test needs Linux's namespaces"
}

preflight
[ "${1:-}" = --preflight ] && exit 0
[ $# -ge 4 ] || { echo "usage: $0 test|bench PYTHON PACKAGE_DIR TESTKIT_DIR [BENCH ARGS...]" >&2; exit 2; }
mode=$1 python=$2 package=$3 testkit=$4
shift 4
case $mode in test | bench) ;; *) echo "$0: the mode is test or bench, not $mode" >&2; exit 2 ;; esac

for tool in ip unshare losetup mount mksquashfs timeout; do
    command -v $tool >/dev/null 2>&1 || skip "no $tool here (scripts/cluster-deps.sh installs it as root)"
done
grep -qw squashfs /proc/filesystems || modprobe squashfs 2>/dev/null
grep -qw squashfs /proc/filesystems || skip "this kernel cannot mount squashfs images"

id=$$
tag=hx$id
work=$(mktemp -d "/tmp/hix-cluster-$id.XXXXXX")
switch=${tag}sw
namespaces=()
loops=()

log() { echo "cluster: $*" >&2; }

# Every process in our namespaces (only ours are there), then the namespaces,
# loop devices and files.  Mounts live in the hosts' private mount
# namespaces and go with their last process.
cleanup() {
    local rc=$? ns pids left _
    trap - EXIT INT TERM
    for ns in "${namespaces[@]}"; do
        pids=$(ip netns pids "$ns" 2>/dev/null)
        [ -n "$pids" ] && kill $pids 2>/dev/null
    done
    for _ in $(seq 50); do
        left=
        for ns in "${namespaces[@]}"; do
            [ -n "$(ip netns pids "$ns" 2>/dev/null)" ] && left=1
        done
        [ -z "$left" ] && break
        sleep 0.2
    done
    for ns in "${namespaces[@]}"; do
        pids=$(ip netns pids "$ns" 2>/dev/null)
        [ -n "$pids" ] && kill -9 $pids 2>/dev/null
    done
    sleep 0.2
    for ns in "${namespaces[@]}"; do
        ip netns del "$ns" 2>/dev/null
    done
    for l in "${loops[@]}"; do
        losetup -d "$l" 2>/dev/null
    done
    if [ $rc -ne 0 ] && [ $rc -ne 77 ]; then
        for f in "$work"/*.log; do
            [ -s "$f" ] || continue
            echo "--- last lines of $(basename "$f")" >&2
            tail -n 15 "$f" >&2
        done
    fi
    rm -rf "$work"
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Addresses from the process id, in a /24 of 10.0.0.0/8: only our namespaces see them.
net=10.$((id % 200 + 20)).$(((id / 200) % 250))
address() { echo "$net.$(($1 + 1))"; }

ip netns add "$switch" || skip "cannot make network namespaces here"
namespaces+=("$switch")
ip -n "$switch" link add br0 type bridge || skip "cannot make a bridge here"
ip -n "$switch" link set br0 up

# host K: a namespace with eth0 on the bridge at address K.
host() {
    local k=$1 ns=${tag}h$1
    ip netns add "$ns" || exit 1
    namespaces+=("$ns")
    ip -n "$switch" link add "v$k" type veth peer name eth0 netns "$ns" || exit 1
    ip -n "$switch" link set "v$k" master br0 up
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "$(address "$k")/24" dev eth0
    ip -n "$ns" link set eth0 up
}

# The movies, written by the test kit, each in an image of its own.
log "writing the movies and their images in $work"
PYTHONPATH="$package:$testkit" timeout 600 "$python" "$here/cluster_check.py" write "$mode" "$work/stage" "$@" \
    >"$work/write.log" 2>&1 || { log "the movies could not be written"; exit 1; }
for stage in "$work"/stage/*/; do
    image=$(basename "$stage")
    mksquashfs "$stage" "$work/$image.img" -noappend -quiet -no-progress -all-root -noI -noD -noF -noX \
        >"$work/mksquashfs.log" 2>&1 || { log "mksquashfs failed"; exit 1; }
done
rm -rf "$work/stage"
mnt=$work/mnt
mkdir -p "$mnt"
movie=$mnt/data/shot.cine

# attach IMAGE: a loop device of its own for each mount, so a device number of
# its own on each host, in $device (empty for the image none).
attach() {
    device=
    [ "$1" = none ] && return
    device=$(losetup -f --show -r "$work/$1.img") || skip "cannot attach a loop device here"
    loops+=("$device")
}

# run_on_device K DEVICE CMD...: CMD on host K with DEVICE (empty: nothing)
# mounted at $at ($mnt unless a caller says otherwise).
at=$mnt
run_on_device() {
    local k=$1 dev=$2
    shift 2
    ip netns exec "${tag}h$k" unshare -m --propagation private sh -c '
        dev=$1 mnt=$2
        shift 2
        if [ -n "$dev" ]; then mount -t squashfs -o ro "$dev" "$mnt" || exit 1; fi
        exec "$@"' sh "$dev" "$at" "$@"
}

# run_on K IMAGE CMD...: CMD on host K, in a private mount namespace where
# IMAGE (none: nothing) is mounted at $mnt.  Loop devices are attached in
# this shell, never in a background one, so that the cleanup knows them.
run_on() {
    local k=$1
    attach "$2"
    shift 2
    run_on_device "$k" "$device" "$@"
}

for k in 0 1 2; do host $k; done
[ "$mode" = test ] && { host 3; host 4; host 5; }
scheduler=tcp://$(address 0):8786

export PYTHONPATH=$package PYTHONDONTWRITEBYTECODE=1 DASK_DISTRIBUTED__WORKER__DAEMON=False
log "scheduler at $scheduler"
ip netns exec "${tag}h0" "$python" -m distributed.cli.dask_scheduler --host "$(address 0)" --port 8786 \
    --no-dashboard >"$work/scheduler.log" 2>&1 &

# worker K IMAGE PROCESSES THREADS [MOUNT POINT]
worker() {
    attach "$2"
    at=${5:-$mnt}
    run_on_device "$1" "$device" "$python" -m distributed.cli.dask_worker "$scheduler" --host "$(address "$1")" \
        --nworkers "$3" --nthreads "$4" --no-dashboard --death-timeout 60 --name "h$1" \
        --local-directory "$work/h$1" >"$work/worker-h$1.log" 2>&1 &
}
if [ "$mode" = test ]; then
    worker 1 movie 2 2
    worker 2 movie 2 2
    worker 3 other 1 1
    worker 4 none 1 1
    elsewhere=$work/elsewhere  # h5 mounts the movie's image at another path
    mkdir -p "$elsewhere"
    worker 5 movie 1 1 "$elsewhere"
    at=$mnt
    workers=7
else
    worker 1 movie 2 1
    worker 2 movie 2 1
    workers=4
fi

# The client on h0, with the image mounted as the workers mount it.
log "client on h0"
if [ "$mode" = test ]; then
    client=("$here/cluster_check.py" test)
else
    client=("$root/bench/cluster_bench.py")
fi
HIX_CLUSTER_ELSEWHERE=${elsewhere:-} PYTHONPATH="$package:$testkit" run_on 0 movie timeout 1800 "$python" "${client[@]}" "$scheduler" "$movie" "$workers" \
    "$net" "$@"
