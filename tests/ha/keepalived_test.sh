#!/usr/bin/env bash
# Two receivers behind one virtual address moved by keepalived, as a site
# runs them: network namespaces on one bridge, two receiver hosts (each with
# a receiver on 0.0.0.0, keepalived with the shipped configuration and the
# nft rule of docs/high-availability.md) and a PC, both receivers on one
# storage folder. A room (loadgen) and the real client (built for the
# virtual address) upload while the address moves; every upload must end
# done, byte-identical, none cancelled.
#
# Usage: keepalived_test.sh SCENARIO BIN-DIR SOURCE-DIR TEST-NAME
#   kill      the active receiver is killed (SIGKILL) mid-upload
#   failback  ... and started again: the address comes back by preemption
#   moves     with both receivers alive, the address moves three times
#             (keepalived on the active host stopped, started, stopped);
#             then a second run of new uploads
# HA_ROOM (64 uploads), HA_ROOM_MIB (4) and HA_CLIENT_MIB (64) size the run;
# HA_NOTIFY=0 leaves the shipped notify script out; HA_BIND=vip binds the
# receivers to the virtual address (net.ipv4.ip_nonlocal_bind=1) instead;
# HA_KEEP=1 keeps the scratch folder (logs, store) for a look.
set -euo pipefail
scenario=$1 bin=$(cd "$2" && pwd) src=$(cd "$3" && pwd) name=$4

skip() {
    # Told the way the gtest suites tell it, so scripts/test.sh lists why.
    printf '%s: Skipped\n%s\n[  SKIPPED ] %s (0 ms)\n' "$0" "$1; keepalived test skipped" "$name"
    exit 0
}

# The namespaces are named in /run/netns: a private mount of it, so that
# whatever happens to this script none of them outlives it.
if [ -z "${HA_PRIVATE_MOUNTS:-}" ]; then
    [ "$(id -u)" = 0 ] || skip "not root (ip netns needs it)"
    for p in keepalived ip nft unshare; do
        command -v "$p" >/dev/null || skip "no $p program (apt-get install keepalived iproute2 nftables util-linux)"
    done
    export HA_PRIVATE_MOUNTS=1
    exec unshare --mount --propagation private -- "$0" "$@"
fi
mkdir -p /run/netns
mount -t tmpfs -o mode=0755 tmpfs /run/netns

room=${HA_ROOM:-64}
room_mib=${HA_ROOM_MIB:-4}
client_mib=${HA_CLIENT_MIB:-64}
vip=10.77.0.1 pc=10.77.0.2 # the address uploader_lan_test is built for, and its PC's
declare -A host_addr=([a]=10.77.0.11 [b]=10.77.0.12) priority=([a]=150 [b]=100)
port=9000
started=$(date +%s%N)
scratch=$(mktemp -d /tmp/ha-test.XXXXXX)
store=$scratch/store
mkdir -p "$store"
chmod 0755 "$scratch" # keepalived runs the scripts only from folders only root may change
declare -A pids=()
cleanup() {
    local status=$? p
    # keepalived ends its child process itself, and takes the address away.
    for p in "${pids[@]}"; do
        kill -s TERM "$p" 2>/dev/null || true
    done
    local end=$(($(date +%s) + 10))
    for p in "${pids[@]}"; do
        while kill -0 "$p" 2>/dev/null && [ "$(date +%s)" -lt "$end" ]; do sleep 0.05; done
        kill -s KILL "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    if [ "$status" != 0 ]; then
        for f in "$scratch"/*.log "$scratch"/*.out; do
            [ -e "$f" ] || continue
            echo "--- $(basename "$f") (last 40 lines)"
            tail -n 40 "$f"
        done
    fi
    for ns in lan a b pc room; do ip netns delete "ha-$ns" 2>/dev/null || true; done
    if [ -n "${HA_KEEP:-}" ]; then
        echo "kept $scratch"
    else
        rm -rf "$scratch"
    fi
    exit "$status"
}
trap cleanup EXIT

ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# Runs a command on a host. (What runs in the background is started with
# ip netns exec itself, so that $! is the program's PID.)
on() {
    local ns=$1
    shift
    ip netns exec "ha-$ns" "$@"
}
# False once the room or the client has ended while the test waits on
# something else.
uploads_running() {
    local p
    for p in "${pids[room]:-}" "${pids[client]:-}"; do
        [ -z "$p" ] || kill -0 "$p" 2>/dev/null || return 1
    done
}
# wait_until SECONDS WHAT COMMAND...: COMMAND polled every 20 ms until it
# succeeds; fails the test after SECONDS.
wait_until() {
    local limit=$1 what=$2
    shift 2
    local end=$(($(date +%s) + limit))
    until "$@"; do
        [ "$(date +%s)" -lt "$end" ] || fail "no $what within ${limit}s"
        sleep 0.02
    done
}

# --- The network: a bridge in a namespace of its own, the hosts on it.
for ns in lan a b pc room; do
    ip netns add "ha-$ns"
    on "$ns" ip link set lo up
done
on lan ip link add br0 type bridge
on lan ip link set br0 up
join() {
    local ns=$1 addr=$2
    on lan ip link add "p-$ns" type veth peer name eth0 netns "ha-$ns"
    on lan ip link set "p-$ns" master br0 up
    on "$ns" ip addr add "$addr/24" dev eth0
    on "$ns" ip link set eth0 up
}
join a "${host_addr[a]}" || skip "no veth or bridge in this kernel"
join b "${host_addr[b]}"
join pc "$pc"
join room 10.77.0.3
# Each PC's link paced (a token bucket on its way out), so that the
# uploads last through the moves however fast this machine is: the client
# at 32 Mbit/s, the room at 160 Mbit/s together.
on pc tc qdisc add dev eth0 root tbf rate 32mbit burst 32kb limit 512kb ||
    skip "no tbf queueing discipline in this kernel"
on room tc qdisc add dev eth0 root tbf rate 160mbit burst 64kb limit 1mb

# --- Each receiver host: the nft rule, the receiver, keepalived.
for h in a b; do
    # The rule of docs/high-availability.md, as printed there.
    on "$h" nft -f "$src/packaging/keepalived/udp-upload.nft" ||
        skip "nft could not load the rule (no netfilter here?)"
done

bind=0.0.0.0
if [ "${HA_BIND:-any}" = vip ]; then
    bind=$vip
    for h in a b; do on "$h" sysctl -q -w net.ipv4.ip_nonlocal_bind=1; done
fi
start_receiver() {
    local h=$1
    ip netns exec "ha-$h" "$bin/receiver" --bind "$bind" --port "$port" --dir "$store" \
        --max-uploads-per-host "$((room + 1))" --max-partials-per-host "$((room + 1))" \
        --max-stored-per-host 1000 >>"$scratch/receiver-$h.log" 2>&1 &
    pids[receiver_$h]=$!
    echo "${pids[receiver_$h]}" >"$scratch/receiver-$h.pid"
    wait_until 10 "receiver on host $h" grep -q "listening on" "$scratch/receiver-$h.log"
}

# The track script: the probe where the receiver has one; else whether the
# process lives.
if "$bin/receiver" --help 2>&1 | grep -q -- --probe; then
    track() { echo "$bin/receiver --probe --bind 127.0.0.1 --port $port"; }
else
    # shellcheck disable=SC2016 # the $(...) is the script's
    track() {
        printf '#!/bin/sh\nexec kill -0 "$(cat %s)"\n' "$scratch/receiver-$1.pid" >"$scratch/alive-$1"
        chmod 0755 "$scratch/alive-$1"
        echo "$scratch/alive-$1"
    }
fi

# The shipped configuration with this lab's address, priority and paths.
# keepalived runs no script a user other than root could change: a copy
# in the scratch folder, whoever owns the checkout.
cp "$src/packaging/keepalived/udp-upload-notify" "$scratch/udp-upload-notify"
write_config() {
    local h=$1
    local notify="$scratch/udp-upload-notify $scratch/receiver-$h.pid"
    [ "${HA_NOTIFY:-1}" = 1 ] || notify=/bin/true
    sed -e "s#192.0.2.10/24#$vip/24#" \
        -e "s#priority 150#priority ${priority[$h]}#" \
        -e "s#script \"/usr/bin/udp-upload-receiver.*\"#script \"$(track "$h")\"#" \
        -e "s#notify \"/usr/lib/udp-upload/udp-upload-notify\"#notify \"$notify\"#" \
        "$src/packaging/keepalived/keepalived.conf" >"$scratch/keepalived-$h.conf"
    ! grep -n -e 192.0.2. -e /usr/ "$scratch/keepalived-$h.conf" ||
        fail "a line of the shipped configuration changed: the test no longer fits it"
}
start_keepalived() {
    local h=$1
    ip netns exec "ha-$h" keepalived --dont-fork --log-console --vrrp --use-file "$scratch/keepalived-$h.conf" \
        --pid "$scratch/keepalived-$h.main.pid" --vrrp_pid "$scratch/keepalived-$h.vrrp.pid" \
        >>"$scratch/keepalived-$h.log" 2>&1 &
    pids[keepalived_$h]=$!
}
stop_keepalived() {
    local h=$1
    kill -s TERM "${pids[keepalived_$h]}"
    wait "${pids[keepalived_$h]}" || true
    unset "pids[keepalived_$h]"
}
holds_vip() { on "$1" ip -4 addr show dev eth0 | grep -q "inet $vip/"; }
# Waits until host $1 holds the address and the other does not; says so
# with the milliseconds since $2 and what happened ($3).
moved_to() {
    local h=$1 since=$2 other=a
    [ "$h" = a ] && other=b
    wait_until 20 "virtual address on host $h" holds_vip "$h"
    wait_until 20 "virtual address off host $other" eval "! holds_vip $other"
    echo "the address is on host $h $(ms_since "$since") ms after $3"
}

for h in a b; do
    start_receiver "$h"
    write_config "$h"
    start_keepalived "$h"
done
t0=$(date +%s%N)
moved_to a "$t0" "keepalived started"

# --- The PCs: the room (loadgen, its machines addresses of one host), and
# the real client. loadgen sends to 127.0.0.1 unless it can be given the
# address; a rule of its host then sends it on.
room_first=10.77.0.100
for i in $(seq 0 $((room - 1))); do
    on room ip addr add "10.77.0.$((100 + i))/24" dev eth0
done
if "$bin/loadgen" --help 2>&1 | grep -q -- '--to ADDR'; then
    loadgen_to=(--to "$vip")
else
    loadgen_to=()
    on room nft -f - <<EOF
table ip ha_room {
    chain out {
        type nat hook output priority -100;
        ip daddr 127.0.0.1 udp dport $port dnat to $vip
    }
}
EOF
fi

mkdir -p "$scratch/pc"
head -c $((client_mib * 1048576)) /dev/urandom >"$scratch/pc/test.avi"
run=0
start_uploads() {
    run=$((run + 1))
    ip netns exec ha-room "$bin/loadgen" --uploads "$room" --bytes $((room_mib * 1048576)) --port "$port" \
        --dir "$store" --hosts "$room_first" --prefix "run$run-" --max-seconds 100 \
        --report-at $((room * room_mib * 1048576 / 4)) "${loadgen_to[@]}" \
        >"$scratch/room-$run.out" 2>"$scratch/room-$run.log" &
    pids[room]=$!
    (cd "$scratch/pc" && exec ip netns exec ha-pc "$bin/uploader_lan_test") \
        >"$scratch/client-$run.out" 2>"$scratch/client-$run.log" &
    pids[client]=$!
}
# The length of the client's partial (0 before it begins or once stored).
partial_size() {
    local n
    n=$(find "$store/.partial/$pc" -type f -printf '%s\n' 2>/dev/null | sort -n | tail -n 1)
    echo "${n:-0}"
}
partial_past() { [ "$(partial_size)" -ge "$1" ]; }
# How many uploads host $1 has taken up from the shared folder.
picked_up() { grep -c 'picked up from disk' "$scratch/receiver-$1.log" || true; }
picked_up_at_least() { [ "$(picked_up "$1")" -ge "$2" ]; }
# How many uploads host $1 let go of when the address last left it; fails
# until it has.
let_go_count() {
    local line
    line=$(grep -E 'left this host: closed [0-9]+ uploads?' "$scratch/receiver-$1.log" | tail -n 1)
    [ -n "$line" ] || return 1
    echo "$line" | sed -E 's/.*left this host: closed ([0-9]+) upload.*/\1/'
}
# Once the room is a quarter through and the client past 8 MiB.
wait_mid_run() {
    uploads_running || fail "an upload ended before the room was a quarter through"
    wait_until 60 "room a quarter through" grep -q "after .* bytes acknowledged" "$scratch/room-$run.log"
    wait_until 60 "client 8 MiB through" partial_past $((8 * 1048576))
}
# Both end: every upload done, each stored file the bytes sent.
check_uploads() {
    local rs=0 cs=0
    wait "${pids[room]}" || rs=$?
    wait "${pids[client]}" || cs=$?
    unset "pids[room]" "pids[client]"
    echo "run $run: room: $(cat "$scratch/room-$run.out") (status $rs)"
    echo "run $run: client: status $cs: $(tail -n 1 "$scratch/client-$run.out")"
    [ "$rs" = 0 ] || fail "the room's run $run did not complete (status $rs)"
    [ "$cs" = 0 ] || fail "the client's run $run ended with status $cs"
    # A cancelled upload ends with status 0 too: its last line tells.
    grep -q "^-> 파일 전송 완료: $((client_mib * 1048576)) 바이트" "$scratch/client-$run.out" ||
        fail "the client's run $run did not complete"
    cmp "$scratch/pc/test.avi" "$store/$pc/test.avi" || fail "the client's stored file differs"
    if grep -l -i 'cancel' "$scratch"/receiver-*.log; then
        grep -i 'cancel' "$scratch"/receiver-*.log
        fail "an upload was cancelled"
    fi
}

start_uploads
wait_mid_run
case $scenario in
kill | failback)
    t=$(date +%s%N)
    kill -s KILL "${pids[receiver_a]}"
    wait "${pids[receiver_a]}" || true
    unset "pids[receiver_a]"
    moved_to b "$t" "the SIGKILL of host a's receiver"
    if [ "$scenario" = failback ]; then
        wait_until 60 "client 8 MiB further" partial_past $((16 * 1048576))
        t=$(date +%s%N)
        start_receiver a
        moved_to a "$t" "its receiver started again"
    fi
    check_uploads
    ;;
moves)
    at=a
    for i in 1 2 3; do
        from=$at to=a
        [ "$from" = a ] && to=b
        picked_before=$(picked_up "$to")
        t=$(date +%s%N)
        if [ "$from" = a ]; then stop_keepalived a; else start_keepalived a; fi
        at=$to
        moved_to "$at" "$t" "move $i"
        # The next move once every upload the other host let go of has been
        # picked up from the shared folder by this one.
        if [ "$i" != 3 ]; then
            wait_until 10 "host $from letting go" let_go_count "$from" >/dev/null
            want=$(($(let_go_count "$from") + picked_before))
            wait_until 30 "$want uploads picked up by host $at" picked_up_at_least "$at" "$want"
        fi
    done
    check_uploads
    rm -f "$store/$pc/test.avi"
    start_uploads
    check_uploads
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
for h in a b; do
    echo "host $h: $(grep -c 'picked up from disk' "$scratch/receiver-$h.log") uploads picked up from disk;" \
        "let go: $(grep -E 'closed [0-9]+ uploads?, partials kept' "$scratch/receiver-$h.log" | sed 's/.*receiver: //' | tr '\n' ';')"
done
echo "keepalived test $scenario: passed in $(ms_since "$started") ms"
