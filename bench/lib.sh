# Pieces every benchmark in bench/ needs, sourced by each of them, so that
# they start programs, wait for them, check and time them in one way.
# shellcheck shell=bash

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Every message starts with the script's name, as the user called it.
me=bench/$(basename "$0")

bench_fail() {  # message...
    echo "$me: $*" >&2
    exit 1
}

# -h prints the comment at the top of the script: the one place that
# describes its options.
bench_help() {
    awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
    exit 0
}

bench_unknown_argument() {  # argument
    echo "$me: unknown argument $1" >&2
    exit 2
}

# A count of rounds that is no number would otherwise run nothing and print
# an empty table.
bench_check_rounds() {  # count
    if ! [ "$1" -ge 1 ] 2>/dev/null; then
        echo "$me: --rounds wants a count of at least 1" >&2
        exit 2
    fi
}

# Names what is missing and the Debian packages that have it, instead of
# installing anything on the user's machine.
bench_require() {  # program:package...
    local tool missing=() packages=()
    for tool in "$@"; do
        if [[ ${tool%%:*} == /* ]]; then
            [ -x "${tool%%:*}" ] && continue
        else
            command -v "${tool%%:*}" >/dev/null && continue
        fi
        missing+=("${tool%%:*}")
        packages+=("${tool#*:}")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        bench_fail "missing ${missing[*]}; install with: apt-get install ${packages[*]}"
    fi
}

# A Release build of just the programs the run needs, quietly, so that its
# output is the table alone.
bench_build() {  # build-dir [-Doption...] target...
    local dir=$1 options=()
    shift
    while [[ ${1-} == -D* ]]; do
        options+=("$1")
        shift
    done
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "${options[@]}" >/dev/null
    cmake --build "$dir" -j"$(nproc)" --target "$@" >/dev/null
}

# Random bytes, so that nothing on the way can compress them; a file of the
# right size from an earlier run is kept, since making it costs time.
bench_random_file() {  # path bytes
    if [ ! -f "$1" ] || [ "$(stat -c %s "$1")" != "$2" ]; then
        head -c "$2" /dev/urandom >"$1.tmp" && mv "$1.tmp" "$1"
    fi
}

# Runs the script again in a network namespace of its own, with only
# loopback, so that no other traffic shares the path and nothing outside
# can reach the ports it uses.
bench_enter_namespace() {  # arguments for the run inside...
    exec unshare --net --map-root-user "$0" --inside "$@"
}

# The same for a run that starts the receiver as the service would, under
# a user of its own: run by root, the namespace keeps the system's users (a
# user namespace would map root alone); run by anyone else, it maps root as
# bench_enter_namespace does, and bench_service_command drops only the
# capabilities.
bench_enter_namespace_with_users() {  # arguments for the run inside...
    if [ "$(id -u)" = 0 ]; then
        exec unshare --net "$0" --inside "$@"
    fi
    exec unshare --net --map-root-user "$0" --inside "$@"
}

# Inside the namespace: loopback up, a scratch folder in work-dir that goes
# away at the end together with whatever the run still has running.
bench_inside() {  # work-dir
    ip link set lo up
    bench_scratch "$1"
}

bench_scratch() {  # work-dir
    tmp=$(mktemp -d "$1/tmp.XXXXXX")
    trap bench_cleanup EXIT
}

# The pids of what the run started and has not stopped: what the exit trap
# ends, so that a failed run leaves nothing behind.
bench_pids=()

bench_cleanup() {
    local p
    for p in "${bench_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}

# Starts a program in the background and waits until it says it is
# "listening on", read from its standard error through a pipe, so that
# nothing is sent before it can answer. What else it logs goes to
# $tmp/NAME.log. Its pid is bench_pid.
# shellcheck disable=SC2034  # bench_job is for the scripts
bench_start() {  # name program args...
    local name=$1 line='' seen=''
    shift
    rm -f "$tmp/$name.fifo"
    mkfifo "$tmp/$name.fifo"
    "$@" 2>"$tmp/$name.fifo" </dev/null >/dev/null &
    bench_pid=$!
    bench_job=$!
    bench_pids+=("$bench_pid")
    exec 5<"$tmp/$name.fifo"
    while :; do
        if ! read -r -t 10 line <&5; then
            exec 5<&-
            bench_fail "$name did not start${seen:+:$seen}"
        fi
        [[ $line == *"listening on"* ]] && break
        seen+=" $line"
    done
    # The rest is kept, so that the program never blocks on a full pipe.
    cat <&5 >"$tmp/$name.log" &
    exec 5<&-
    rm -f "$tmp/$name.fifo"
}

# The same under `/usr/bin/time -v`, its report in $tmp/NAME.time.
# /usr/bin/time passes no signal on, so bench_pid is the program's own pid
# (the one to stop) and bench_job the wrapper's (the one to wait for).
bench_start_timed() {  # name program args...
    local name=$1
    shift
    # shellcheck disable=SC2016  # $0 and $@ are the inner shell's
    bench_start "$name" /usr/bin/time -v -o "$tmp/$name.time" \
        sh -c 'echo $$ >"$0"; exec "$@"' "$tmp/$name.pid" "$@"
    bench_pid=$(cat "$tmp/$name.pid")
    bench_pids[-1]=$bench_pid
}

bench_stop() {  # pid [job to wait for, where it is not the pid itself]
    local p kept=()
    # One that ended on its own (a time bound) is stopped already.
    kill -TERM "$1" 2>/dev/null || true
    wait "${2:-$1}" || true
    for p in "${bench_pids[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
    bench_pids=("${kept[@]}")
}

now_ns() { date +%s%N; }

# Every stored file is compared byte for byte, so that a fast run that
# stored the wrong bytes never makes it into a table.
bench_check_copy() {  # original copy message
    cmp -s "$1" "$2" || bench_fail "$3"
}

# User + system seconds of a `/usr/bin/time -v` report.
cpu_seconds() {  # report
    awk -F': ' '/User time \(seconds\)|System time \(seconds\)/ { s += $NF } END { printf "%.4f", s }' "$1"
}

peak_kib() {  # report
    awk -F': ' '/Maximum resident set size/ { print $NF }' "$1"
}

# awk functions for the tables, put before each table's own program:
# median, lo and hi of a list of numbers separated by spaces, push(list, v)
# appends to such a list, add(key, v) appends to vals[key].
# shellcheck disable=SC2034  # for the scripts
bench_awk_stats='
function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function lo(list,    n, a, i, m) { n = split(list, a, " "); m = a[1]; for (i = 2; i <= n; i++) if (a[i] < m) m = a[i]; return m }
function hi(list,    n, a, i, m) { n = split(list, a, " "); m = a[1]; for (i = 2; i <= n; i++) if (a[i] > m) m = a[i]; return m }
function push(list, v) { return list == "" ? v : list " " v }
function add(k, v) { vals[k] = (k in vals) ? vals[k] " " v : v }
'

# Datagrams the namespace's UDP sockets dropped for a full receive buffer,
# all of them together (RcvbufErrors of /proc/net/snmp).
bench_rcvbuf_errors() { awk '/^Udp:/ && ++n == 2 { print $6 }' /proc/net/snmp; }

# Datagrams dropped at the sockets on local port P alone (the receiver's),
# from /proc/net/udp; they count only while the socket is open.
bench_socket_drops() {  # port
    awk -v p="$(printf ':%04X' "$1")" \
        'NR > 1 && substr($2, length($2) - 4) == p { s += $NF } END { print s + 0 }' /proc/net/udp
}

# The command that runs a program as systemd runs the service: no
# capabilities at all (so its receive buffer stops at net.core.rmem_max),
# soft RLIMIT_NOFILE 1024 and hard 524288 (systemd's defaults; the hard one
# lower where the run may not raise it), as user nobody owning `folder`. In
# a user namespace, where nobody is not mapped, the program keeps the
# namespace's root user but no capability. bench_service_user and
# bench_service_nofile say which it was.
# shellcheck disable=SC2034  # for the scripts
bench_service_command() {  # folder
    local hard=524288
    mkdir -p "$1"
    if ! prlimit --nofile=1024:$hard true 2>/dev/null; then
        [ "$(ulimit -Hn)" -lt "$hard" ] && hard=$(ulimit -Hn)
    fi
    if [ "$(awk '{ print $1 $2 $3 }' /proc/self/uid_map)" = 004294967295 ]; then
        # The folder's parents must let nobody through.
        chmod 0711 "$tmp"
        chown nobody:nogroup "$1"
        bench_service=(prlimit "--nofile=1024:$hard" setpriv --reuid=nobody --regid=nogroup
            --clear-groups --inh-caps=-all --bounding-set=-all --no-new-privs)
        bench_service_user="nobody, no capabilities"
    else
        bench_service=(prlimit "--nofile=1024:$hard" setpriv --inh-caps=-all --bounding-set=-all
            --no-new-privs)
        bench_service_user="the user namespace's root, no capabilities"
    fi
    bench_service_nofile=1024:$hard
}

# Processors for a run's programs, so that they do not starve each other:
# the receiver on the upper half, the load on the lower half (the same
# processor for both on a machine with one).
# shellcheck disable=SC2034  # for the scripts
bench_split_processors() {
    local cores half
    cores=$(nproc)
    half=$((cores / 2))
    [ "$half" -ge 1 ] || half=1
    gen_cpus=0-$((half - 1))
    rx_cpus=$half-$((cores - 1))
    [ "$cores" -ge 2 ] || { gen_cpus=0; rx_cpus=0; }
}

# After bench_split_processors: the receiver on the first `count` of the
# upper half's processors (all of them when count is empty) and the
# one-loop anchor, naive_server, on the first alone (naive_cpu).
# bench_receiver_count says how many the receiver has: an anchor of as
# many loops runs on all of them.
# shellcheck disable=SC2034  # for the scripts
bench_receiver_processors() {  # count
    local first=${rx_cpus%-*} last=${rx_cpus#*-}
    naive_cpu=$first
    bench_receiver_count=$((last - first + 1))
    [ -n "$1" ] || return 0
    if ! [ "$1" -ge 1 ] 2>/dev/null || [ "$1" -gt "$bench_receiver_count" ]; then
        bench_fail "--receiver-cpus wants 1 to $bench_receiver_count (the upper half's processors)"
    fi
    bench_receiver_count=$1
    rx_cpus=$first-$((first + $1 - 1))
}

# The threads of a running process (Threads: of /proc/PID/status).
bench_threads() {  # pid
    awk '/^Threads:/ { print $2 }' "/proc/$1/status"
}
