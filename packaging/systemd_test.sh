#!/usr/bin/env bash
# The Debian package under a real systemd: Debian's own, booted in a
# container (systemd-nspawn) on a root made by mmdebstrap, in a network
# namespace of its own joined by a veth pair to a second one that plays a
# PC. It installs the package, starts the service and checks what the unit
# promises (start returns once it serves, its status line, the journal's
# fields, the sockets held in systemd's descriptor store); then a room of
# uploads (loadgen, inside the container) and the real client (from the PC)
# ride through the everyday events one at a time, each triggered mid-upload:
# a restart, an upgrade (dpkg -i again), a SIGKILL of the receiver and a
# hang (SIGSTOP) until the watchdog restarts it. After each, no upload may
# have been refused, given up or cancelled, and every stored file must equal
# what was sent.
#
# Usage: systemd_test.sh PACKAGE.deb BUILD-DIR
#   BUILD-DIR holds bin/loadgen and bin/uploader_lan_test (the client built
#   for the receiver at LAN_RECEIVER below, as the two-hosts test uses it).
# Environment:
#   SYSTEMD_TEST_CACHE=DIR  keep the container's root as a tarball in DIR
#                           and reuse it (local reruns; CI makes it afresh)
#   SYSTEMD_TEST_LOGS=DIR   copy the logs (loadgen's, the client's, the
#                           container's journal) to DIR at the end
#   SYSTEMD_TEST_REQUIRE=1  a container that cannot boot fails the test
#                           instead of skipping it
# Runs as root. Exits 0 when every check passed or the test was skipped
# (the reason is printed), 1 when a check failed.
set -euo pipefail

deb=$(realpath "$1")
build=$(realpath "$2")
loadgen=$build/bin/loadgen
uploader=$build/bin/uploader_lan_test

# The addresses the LAN client is built for (CMakeLists.txt).
readonly LAN_RECEIVER=10.77.0.1 LAN_NET=10.77.0
readonly PORT=9000
readonly SERVICE=udp-upload-receiver.service
readonly STORE=/var/lib/udp-upload
# The room: 32 machines with 8 MiB each; the client: 64 MiB.
readonly ROOM_UPLOADS=32 ROOM_BYTES=$((8 << 20)) CLIENT_BYTES=$((64 << 20))
# Bounds of every wait, in tries of POLL seconds; a wait is a condition
# checked again, never a pause relied on for order.
readonly POLL=0.05
readonly BOOT_TRIES=1200     # 60 s for systemd to start inside
readonly PROGRESS_TRIES=2400 # 120 s for an upload to get under way
readonly RESTART_TRIES=2400  # 120 s for a new receiver (the watchdog's too)
readonly UPLOAD_SECONDS=300  # either upload, once started
readonly PACKAGES=systemd,systemd-sysv,dbus,iproute2,libstdc++6

say() { printf 'systemd test: %s\n' "$*"; }

skip() {
    if [ "${SYSTEMD_TEST_REQUIRE:-0}" = 1 ]; then
        say "cannot run: $*" >&2
        exit 1
    fi
    say "skipped: $*"
    exit 0
}

failures=()
fail() {
    say "FAILED: $*" >&2
    failures+=("$*")
}

[ "$(id -u)" = 0 ] || skip "needs root (a container, namespaces, cgroups)"
for tool in mmdebstrap systemd-nspawn nsenter ip; do
    command -v "$tool" >/dev/null ||
        skip "$tool is not installed (apt-get install mmdebstrap systemd-container iproute2 util-linux)"
done
for f in "$deb" "$loadgen" "$uploader"; do
    [ -f "$f" ] || {
        say "$f is missing" >&2
        exit 1
    }
done

# --- everything made from here on is undone by cleanup, on every exit ---
tag=uu$$
work=$(mktemp -d "${TMPDIR:-/tmp}/udp-upload-systemd.XXXXXX")
root=$work/root
box_ns=$tag-box pc_ns=$tag-pc
machine=udp-upload-test-$$
nspawn_pid="" leader="" cgroups=() started=() in_box=() root_lock=""
nspawn_run=/run/systemd/nspawn
nspawn_run_was_there=0
[ -d "$nspawn_run" ] && nspawn_run_was_there=1

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

# Waits up to TRIES polls for PID to end.
wait_gone() {
    local pid=$1 tries=$2
    while alive "$pid" && [ "$tries" -gt 0 ]; do
        sleep "$POLL"
        tries=$((tries - 1))
    done
    ! alive "$pid"
}

cleanup() {
    local pid d
    set +e
    if [ -n "${SYSTEMD_TEST_LOGS:-}" ]; then
        mkdir -p "$SYSTEMD_TEST_LOGS"
        [ "${#in_box[@]}" -gt 0 ] && alive "$nspawn_pid" && inside journalctl --no-pager -o short-monotonic >"$work/journal.txt"
        find "$work" -maxdepth 1 -type f ! -name '*.avi' -exec cp {} "$SYSTEMD_TEST_LOGS/" \;
    fi
    # The uploads still running: timeout passes SIGTERM on to the client;
    # a loadgen left inside ends with the container.
    for pid in "${started[@]}"; do
        alive "$pid" && kill -TERM "$pid"
    done
    for pid in "${started[@]}"; do
        wait_gone "$pid" 100 || kill -KILL "$pid"
    done
    # The leader is nspawn's child: its PID is the container's while nspawn runs.
    if alive "$nspawn_pid" && alive "$leader"; then
        # SIGRTMIN+4 asks systemd to power off; a container that does not
        # go in time is ended by its first process, which takes its whole
        # PID namespace with it.
        kill -RTMIN+4 "$leader"
        wait_gone "$nspawn_pid" 600 || kill -KILL "$leader"
    fi
    if alive "$nspawn_pid"; then
        wait_gone "$nspawn_pid" 200 || kill -KILL "$nspawn_pid"
    fi
    [ -n "$nspawn_pid" ] && wait "$nspawn_pid" 2>/dev/null
    # nspawn's cgroups (payload, supervisor) under ours, deepest first.
    for d in "${cgroups[@]}"; do
        [ -d "$d" ] && find "$d" -depth -type d -exec rmdir {} + 2>/dev/null
    done
    # Its lock on the root (named by the folder's device and inode) and
    # its propagation folder stay behind when it was killed.
    rm -rf "${nspawn_run:?}/propagate/$machine" "$root_lock" 2>/dev/null
    if [ "$nspawn_run_was_there" = 0 ] && [ -d "$nspawn_run" ]; then
        find "$nspawn_run" -depth -type d -empty -delete 2>/dev/null
    fi
    ip netns del "$box_ns" 2>/dev/null
    ip netns del "$pc_ns" 2>/dev/null
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the root ---
# The host's own package sources, so that a CI's mirror serves this too.
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$f" ] && grep -q '^[^#]*debian' "$f" && sources+=("$f")
done
[ "${#sources[@]}" -gt 0 ] || skip "no Debian package sources in /etc/apt to make the container's root from"

started_at=$SECONDS
mkdir "$root"
cache=${SYSTEMD_TEST_CACHE:-}
cached=""
if [ -n "$cache" ]; then
    cached=$cache/bookworm-$(printf '%s' "$PACKAGES" | md5sum | cut -c1-12).tar
fi
if [ -n "$cached" ] && [ -f "$cached" ]; then
    tar -C "$root" --numeric-owner -xpf "$cached"
    say "root from $cached in $((SECONDS - started_at)) s"
else
    if ! mmdebstrap --quiet --variant=minbase --include="$PACKAGES" --format=directory \
        bookworm "$root" "${sources[@]}" >"$work/mmdebstrap.log" 2>&1; then
        tail -n 20 "$work/mmdebstrap.log" >&2
        skip "mmdebstrap could not make a bookworm root (no mirror?)"
    fi
    say "root made by mmdebstrap in $((SECONDS - started_at)) s"
    if [ -n "$cached" ]; then
        mkdir -p "$cache"
        tar -C "$root" --numeric-owner -cf "$cached.new" .
        mv "$cached.new" "$cached"
    fi
fi
root_lock=$nspawn_run/locks/inode-$(stat -c %d:%i "$root")
install -m 0644 "$deb" "$root/root/udp-upload.deb"
install -m 0755 "$loadgen" "$root/usr/local/bin/loadgen"

# --- the network: the container's namespace and the PC's ---
ip netns add "$box_ns"
ip netns add "$pc_ns"
ip link add "$tag-b" type veth peer name "$tag-p"
ip link set "$tag-b" netns "$box_ns"
ip link set "$tag-p" netns "$pc_ns"
ip -n "$box_ns" addr add "$LAN_RECEIVER/24" dev "$tag-b"
# The first upload's machine is PC_FIRST; each event's client is a machine
# of its own (the next ones), so that each uploads its file from the start.
readonly PC_FIRST=2
for i in 0 1 2 3 4; do
    ip -n "$pc_ns" addr add "$LAN_NET.$((PC_FIRST + i))/24" dev "$tag-p"
done
for ns in "$box_ns" "$pc_ns"; do
    ip -n "$ns" link set lo up
done
ip -n "$box_ns" link set "$tag-b" up
ip -n "$pc_ns" link set "$tag-p" up

# --- the boot ---
# nspawn runs in a cgroup of this test's own, in every hierarchy systemd
# uses here, so that its payload and supervisor folders are ours to remove.
if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    hierarchies=(/sys/fs/cgroup)
else
    hierarchies=()
    for h in /sys/fs/cgroup/unified /sys/fs/cgroup/systemd; do
        [ -d "$h" ] && hierarchies+=("$h")
    done
fi
[ "${#hierarchies[@]}" -gt 0 ] || skip "no cgroup hierarchy for systemd under /sys/fs/cgroup"
for h in "${hierarchies[@]}"; do
    mkdir "$h/$machine" 2>/dev/null || skip "cannot make a cgroup in $h (no cgroup access)"
    cgroups+=("$h/$machine")
done

(
    for d in "${cgroups[@]}"; do
        echo "$BASHPID" >"$d/cgroup.procs"
    done
    exec systemd-nspawn --quiet --boot --register=no --keep-unit --machine="$machine" \
        --directory="$root" --network-namespace-path="/run/netns/$box_ns" --console=passive
) >"$work/nspawn.log" 2>&1 </dev/null &
nspawn_pid=$!

# The container's first process (systemd) is the child of nspawn's in a
# PID namespace of its own; a helper nspawn forks on the way is not.
our_pids=$(readlink /proc/self/ns/pid)
tries=$BOOT_TRIES
while [ -z "$leader" ] && alive "$nspawn_pid" && [ "$tries" -gt 0 ]; do
    kids=()
    read -r -a kids < <(cat "/proc/$nspawn_pid/task/"*/children 2>/dev/null | tr '\n' ' ') || true
    for child in "${kids[@]}"; do
        pids=$(readlink "/proc/$child/ns/pid" 2>/dev/null) || continue
        [ "$pids" != "$our_pids" ] && leader=$child
    done
    [ -n "$leader" ] || sleep "$POLL"
    tries=$((tries - 1))
done
if [ -z "$leader" ]; then
    cat "$work/nspawn.log" >&2
    skip "systemd-nspawn did not start a container"
fi

# A command inside the container, with a clean environment.
in_box=(nsenter --target "$leader" --all env -i
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8)
inside() { "${in_box[@]}" "$@"; }

# systemd answers once its private socket is up; --wait then returns
# when the boot is over.
tries=$BOOT_TRIES state=""
while [ "$tries" -gt 0 ] && alive "$leader"; do
    state=$(inside timeout 60 systemctl is-system-running --wait 2>/dev/null) && break
    case $state in running | degraded) break ;; esac
    sleep "$POLL"
    tries=$((tries - 1))
done
case $state in
running) ;;
degraded) inside systemctl --failed --no-legend --plain | sed 's/^/  failed unit: /' ;;
*)
    cat "$work/nspawn.log" >&2
    skip "the container's systemd did not finish booting (state: ${state:-none})"
    ;;
esac
say "booted systemd $(inside systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p') in $((SECONDS - started_at)) s since the start"

# --- install, start, the unit's promises ---
show() { inside systemctl show --property="$1" --value "$SERVICE"; }

inside dpkg -i /root/udp-upload.deb >"$work/dpkg.log" 2>&1 || {
    cat "$work/dpkg.log" >&2
    fail "dpkg -i of the package"
    exit 1
}
# Serves the LAN (the PC) and loopback (the room inside).
inside sed -i 's/^RECEIVER_OPTS=.*/RECEIVER_OPTS="--bind 0.0.0.0"/' /etc/default/udp-upload-receiver
inside systemctl start "$SERVICE"
# Type=notify: once start returns the port is bound and the loops run.
bound=$(inside ss -Hlun "sport = :$PORT" | wc -l)
if [ "$(show ActiveState)" != active ] || [ "$bound" -lt 1 ]; then
    fail "start returned with the service $(show ActiveState) and $bound sockets on port $PORT"
fi
status=$(show StatusText)
say "StatusText=$status"
[[ $status == "0 uploads under way; since start 0 stored, 0 bytes received" ]] ||
    fail "STATUS= after start: '$status'"
stored_fds=$(show NFileDescriptorStore)
say "NFileDescriptorStore=$stored_fds, sockets on port $PORT: $bound"
if [ "$stored_fds" -lt "$bound" ] || [ "$stored_fds" -lt 1 ]; then
    fail "the descriptor store holds $stored_fds descriptors for the $bound sockets on port $PORT"
fi

mkdir "$work/pc"
head -c "$CLIENT_BYTES" /dev/urandom >"$work/pc/test.avi"
# The client from the PC as machine ADDRESS (the source its route gives),
# started in the background; client_pid is its PID (timeout's, which ends
# the client when it ends).
client_from() {
    ip -n "$pc_ns" route replace "$LAN_NET.0/24" dev "$tag-p" src "$1"
    (cd "$work/pc" && exec ip netns exec "$pc_ns" timeout "$UPLOAD_SECONDS" "$uploader") \
        >"$2" 2>&1 </dev/null &
    client_pid=$!
    started+=("$client_pid")
}

# --- one upload, and its lines in the journal ---
client=$LAN_NET.$PC_FIRST
client_status=0
client_from "$client" "$work/first.client"
wait "$client_pid" || client_status=$?
if [ "$client_status" != 0 ] || ! cmp -s "$work/pc/test.avi" "$root$STORE/$client/test.avi"; then
    fail "the first upload: status $client_status, $(tail -n 1 "$work/first.client")"
fi
inside journalctl --unit="$SERVICE" --output=json --no-pager >"$work/journal.json"
mine=$(grep "\"UPLOAD_HOST\":\"$client\"" "$work/journal.json" || true)
begun=$(grep '"MESSAGE":"begun ' <<<"$mine" || true)
completed=$(grep '"MESSAGE":"completed ' <<<"$mine" || true)
for field in '"UPLOAD_NAME":"test.avi"' "\"UPLOAD_SIZE\":\"$CLIENT_BYTES\"" \
    '"SYSLOG_IDENTIFIER":"udp-upload-receiver"' '"PRIORITY":"6"'; do
    [[ $begun == *"$field"* ]] || fail "journal: the begun line of $client has no $field"
    [[ $completed == *"$field"* ]] || fail "journal: the completed line of $client has no $field"
done
[[ $begun == *'"UPLOAD_OFFSET":"0"'* ]] || fail "journal: the begun line of $client has no UPLOAD_OFFSET=0"

# --- the events, each while a room and the client upload ---

main_pid() { show MainPID; }

# Waits for a receiver other than OLD to be active.
wait_new_receiver() {
    local old=$1 tries=$RESTART_TRIES pid
    while [ "$tries" -gt 0 ]; do
        pid=$(main_pid)
        if [ "$pid" != 0 ] && [ "$pid" != "$old" ] && [ "$(show ActiveState)" = active ]; then
            return 0
        fi
        sleep "$POLL"
        tries=$((tries - 1))
    done
    return 1
}

# What the unit's own journal says after the event, beyond what it said
# before: systemd's lines about the unit and the receivers'.
journal_since() {
    inside journalctl --unit="$SERVICE" --output=cat --no-pager --after-cursor="$1"
}
cursor() { inside journalctl --quiet --lines=1 --show-cursor --output=cat | sed -n 's/^-- cursor: //p'; }

# The ready line of a start that took the sockets over, and, for the
# events that are failures to systemd, the cause it saw.
READY_KEPT="listening on 0.0.0.0:$PORT, storing in $STORE (sockets kept from the last run)"
declare -A EVENT_CAUSE=([kill]="Failed with result 'signal'." [hang]="Failed with result 'watchdog'.")

event() {
    local old
    old=$(main_pid)
    case $1 in
    restart) inside systemctl restart "$SERVICE" ;;
    upgrade) inside dpkg -i --force-confold /root/udp-upload.deb >>"$work/dpkg.log" 2>&1 ;;
    # As an administrator would, by the unit's main process.
    kill)
        inside systemctl kill --kill-whom=main --signal=KILL "$SERVICE"
        wait_new_receiver "$old"
        ;;
    hang)
        inside systemctl kill --kill-whom=main --signal=STOP "$SERVICE"
        wait_new_receiver "$old"
        ;;
    esac
}

declare -A room_result client_result
events=(restart upgrade kill hang)
pc=$((PC_FIRST + 1))
for ev in "${events[@]}"; do
    log=$work/$ev
    client=$LAN_NET.$pc
    pc=$((pc + 1))
    client_partial=$root$STORE/.partial/$client/$CLIENT_BYTES/test.avi
    client_stored=$root$STORE/$client/test.avi
    round_at=$SECONDS
    # The room: loopback addresses of its own, and its files read back.
    "${in_box[@]}" loadgen --uploads "$ROOM_UPLOADS" --bytes "$ROOM_BYTES" --hosts 127.0.1.1 \
        --prefix "$ev-" --dir "$STORE" --report-at $((ROOM_UPLOADS * ROOM_BYTES / 4)) \
        --max-seconds "$UPLOAD_SECONDS" >"$log.room" 2>"$log.room.err" &
    room_pid=$!
    started+=("$room_pid")
    client_from "$client" "$log.client"

    # Mid-upload for both: a quarter of the room's bytes acknowledged, a
    # quarter of the client's file in its partial.
    tries=$PROGRESS_TRIES room_going=0 client_going=0
    while [ "$tries" -gt 0 ] && alive "$room_pid" && alive "$client_pid"; do
        grep -q '^loadgen: after ' "$log.room.err" && room_going=1
        held=$(stat -c %s "$client_partial" 2>/dev/null) || held=0
        [ "$held" -ge $((CLIENT_BYTES / 4)) ] && client_going=1
        [ "$room_going" = 1 ] && [ "$client_going" = 1 ] && break
        sleep "$POLL"
        tries=$((tries - 1))
    done
    alive "$room_pid" || fail "$ev: the room ended before the event"
    alive "$client_pid" || fail "$ev: the client ended before the event"
    [ "$room_going" = 1 ] || fail "$ev: the room made no progress before the event"
    [ "$client_going" = 1 ] || fail "$ev: the client made no progress before the event"
    event_at=$SECONDS
    before=$(cursor)
    event "$ev" || fail "$ev: no receiver running again after the event"
    say "$ev: event $((event_at - round_at)) s into the round, receiver back in $((SECONDS - event_at)) s"
    said=$(journal_since "$before")
    grep -qxF "$READY_KEPT" <<<"$said" ||
        fail "$ev: the new receiver did not say: $READY_KEPT"
    if [ -n "${EVENT_CAUSE[$ev]:-}" ]; then
        grep -qF "udp-upload-receiver.service: ${EVENT_CAUSE[$ev]}" <<<"$said" ||
            fail "$ev: systemd did not say: ${EVENT_CAUSE[$ev]}"
    fi

    room_status=0
    wait "$room_pid" || room_status=$?
    client_status=0
    wait "$client_pid" || client_status=$?
    say "$ev: done $((SECONDS - round_at)) s after the round began"

    summary=$(grep '^uploads=' "$log.room" || true)
    if [ "$room_status" = 0 ] && [[ $summary == *" done=$ROOM_UPLOADS refused=0 gave_up=0 unfinished=0"* ]] &&
        [[ $summary == *" checked=$ROOM_UPLOADS "* ]]; then
        room_result[$ev]="$ROOM_UPLOADS done"
    else
        room_result[$ev]="status $room_status: ${summary#* done=}"
        fail "$ev: the room: status $room_status, $summary"
        sed 's/^/  loadgen: /' "$log.room.err" | tail -n 5 >&2
    fi
    if [ "$client_status" = 0 ] && [ -f "$client_stored" ] && cmp -s "$work/pc/test.avi" "$client_stored"; then
        client_result[$ev]="stored, identical"
    else
        last=$(tail -n 1 "$log.client")
        if [ "$client_status" = 0 ]; then
            client_result[$ev]="status 0, nothing identical stored"
        else
            client_result[$ev]="status $client_status"
        fi
        fail "$ev: the client: status $client_status: $last"
    fi
    started=()
done

# --- a stop lets the port go; a removal leaves nothing running ---
inside systemctl stop "$SERVICE"
stored_fds=$(show NFileDescriptorStore)
bound=$(inside ss -Hlun "sport = :$PORT" | wc -l)
if [ "$stored_fds" != 0 ] || [ "$bound" != 0 ]; then
    fail "after systemctl stop: $stored_fds descriptors stored, $bound sockets on port $PORT"
fi
inside systemctl start "$SERVICE"
inside dpkg -r udp-upload >>"$work/dpkg.log" 2>&1 || fail "dpkg -r of the package"
bound=$(inside ss -Hlun "sport = :$PORT" | wc -l)
state=$(show ActiveState)
if [ "$bound" != 0 ] || [ "$state" = active ]; then
    fail "after dpkg -r: the service $state, $bound sockets on port $PORT"
fi

# --- the results ---
printf '\n| event | room (%d x %d MiB) | the real client (%d MiB) |\n|---|---|---|\n' \
    "$ROOM_UPLOADS" $((ROOM_BYTES >> 20)) $((CLIENT_BYTES >> 20))
for ev in "${events[@]}"; do
    printf '| %s | %s | %s |\n' "$ev" "${room_result[$ev]}" "${client_result[$ev]}"
done
say "$((SECONDS - started_at)) s in all"
if [ "${#failures[@]}" -gt 0 ]; then
    say "${#failures[@]} checks failed:" >&2
    printf '  %s\n' "${failures[@]}" >&2
    exit 1
fi
say "passed"
