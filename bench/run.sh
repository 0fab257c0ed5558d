#!/usr/bin/env bash
# Upload throughput against the lock-step limit.
#
#   bench/run.sh [--quick] [--rounds N]
#
# Builds a Release build in build-bench/, makes a 256 MiB and a 16 MiB file
# of random bytes, and in a private network namespace runs, round after
# round, the limits of `lockstep` (plain ping-pong, ping-pong that polls
# 50 us before it sleeps, and plain ping-pong with file I/O) and a real
# upload (receiver and uploader) of each file; every stored file is
# compared with the original.
# Then a tiny file is uploaded again and again for the cost of start-up and
# handshake. Prints a table (also left in build-bench/bench-results.md) and
# keeps every run's figures in build-bench/run/runs.tsv.
#
# --quick: one round, 32 MiB and 4 MiB files, for a smoke run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
work=$build/run

rounds=9
big_mib=256
mid_mib=16
tiny_runs=21
quick=0
inside=0
while [ $# -gt 0 ]; do
    case $1 in
    --quick) quick=1; rounds=1; big_mib=32; mid_mib=4; tiny_runs=3 ;;
    --rounds) rounds=$2; shift ;;
    --inside) inside=1 ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) echo "bench/run.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
if ! [ "$rounds" -ge 1 ] 2>/dev/null; then
    echo "bench/run.sh: --rounds wants a count of at least 1" >&2
    exit 2
fi
bin=$build/bin
tiny_bytes=100
mib=1048576

# --- outside the namespace: tools, build, files -----------------------------
if [ "$inside" = 0 ]; then
    # Each tool the run needs, and the Debian package that has it.
    missing=()
    packages=()
    [ -x /usr/bin/time ] || { missing+=(/usr/bin/time); packages+=(time); }
    for tool in unshare:util-linux ip:iproute2 cmp:diffutils; do
        command -v "${tool%%:*}" >/dev/null || { missing+=("${tool%%:*}"); packages+=("${tool#*:}"); }
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "bench/run.sh: missing ${missing[*]}; install with: apt-get install ${packages[*]}" >&2
        exit 1
    fi
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPLOAD_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target uploader receiver lockstep >/dev/null

    mkdir -p "$work"
    make_file() {  # path bytes
        if [ ! -f "$1" ] || [ "$(stat -c %s "$1")" != "$2" ]; then
            head -c "$2" /dev/urandom >"$1.tmp" && mv "$1.tmp" "$1"
        fi
    }
    # The client always sends ./test.avi, so each size has a folder of its own.
    for size in "$big_mib" "$mid_mib"; do
        mkdir -p "$work/src-$size"
        make_file "$work/src-$size/test.avi" $((size * mib))
    done
    mkdir -p "$work/src-tiny"
    make_file "$work/src-tiny/test.avi" "$tiny_bytes"

    args=(--inside --rounds "$rounds")
    [ "$quick" = 1 ] && args=(--quick --inside --rounds "$rounds")
    exec unshare --net --map-root-user "$0" "${args[@]}"
fi

# --- inside the private namespace --------------------------------------------
ip link set lo up

tmp=$(mktemp -d "$work/tmp.XXXXXX")
runs=$work/runs.tsv
rx_pid=
rx_time=
drain_pid=
cleanup() {
    [ -n "$rx_pid" ] && kill -TERM "$rx_pid" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

now_ns() { date +%s%N; }

# Field of a `/usr/bin/time -v` report.
time_field() {  # file label
    awk -F': ' -v k="$2" 'index($0, k) { print $NF }' "$1"
}
cpu_seconds() {  # file
    awk -F': ' '/User time \(seconds\)|System time \(seconds\)/ { s += $NF } END { printf "%.4f", s }' "$1"
}
peak_kib() { time_field "$1" "Maximum resident set size (kbytes)"; }

# Starts a receiver storing in $1, under /usr/bin/time, and waits until it
# says it listens. Its pid is rx_pid.
start_receiver() {  # store-dir
    rm -rf "$1"
    rx_time=$tmp/rx.time
    mkfifo "$tmp/rx.fifo"
    /usr/bin/time -v -o "$rx_time" sh -c 'echo $$ >"$0"; exec "$@"' "$tmp/rx.pid" \
        "$bin/receiver" --port 9000 --dir "$1" --quiet 2>"$tmp/rx.fifo" &
    local time_pid=$! line=
    exec 5<"$tmp/rx.fifo"
    if ! read -r -t 10 line <&5 || [[ $line != *"listening on"* ]]; then
        echo "bench/run.sh: the receiver did not start: $line" >&2
        exit 1
    fi
    # Whatever else it logs is kept, so it never blocks on a full pipe.
    cat <&5 >"$tmp/rx.log" &
    drain_pid=$!
    exec 5<&-
    rm -f "$tmp/rx.fifo"
    rx_pid=$(cat "$tmp/rx.pid")
    rx_wrapper=$time_pid
}

stop_receiver() {
    kill -TERM "$rx_pid"
    wait "$rx_wrapper" || true
    wait "$drain_pid" || true
    rx_pid=
}

# One limit run: kind size-mib round.
run_limit() {
    local kind=$1 size=$2 round=$3 src=$work/src-$2/test.avi t0 t1
    t0=$(now_ns)
    if [ "$kind" = pingpong ]; then
        /usr/bin/time -v -o "$tmp/l.time" "$bin/lockstep" pingpong $((size * mib)) >"$tmp/l.out"
    elif [ "$kind" = polling ]; then
        /usr/bin/time -v -o "$tmp/l.time" "$bin/lockstep" pingpong $((size * mib)) --spin-us 50 >"$tmp/l.out"
    else
        /usr/bin/time -v -o "$tmp/l.time" "$bin/lockstep" fileio "$src" "$tmp/l.dat" >"$tmp/l.out"
        cmp -s "$src" "$tmp/l.dat" || { echo "bench/run.sh: lockstep stored a different file" >&2; exit 1; }
        rm -f "$tmp/l.dat"
    fi
    t1=$(now_ns)
    printf '%s\t%s\t%s\t%s\t%s\t-\t%s\t-\n' "$kind" "$size" "$round" $((t1 - t0)) \
        "$(cpu_seconds "$tmp/l.time")" "$(peak_kib "$tmp/l.time")" >>"$runs"
}

# One real upload of the file of `size` MiB, checked byte for byte.
run_upload() {  # size-mib round
    local size=$1 round=$2 store=$tmp/store t0 t1 rc=0
    start_receiver "$store"
    t0=$(now_ns)
    (cd "$work/src-$size" && /usr/bin/time -v -o "$tmp/c.time" "$bin/uploader" >"$tmp/c.out") || rc=$?
    t1=$(now_ns)
    stop_receiver
    if [ "$rc" != 0 ] || ! grep -q '파일 전송 완료' "$tmp/c.out"; then
        echo "bench/run.sh: the upload of $size MiB failed (status $rc):" >&2
        tail -5 "$tmp/c.out" >&2
        exit 1
    fi
    if ! cmp -s "$work/src-$size/test.avi" "$store/127.0.0.1/test.avi"; then
        echo "bench/run.sh: the stored $size MiB file differs from the original" >&2
        exit 1
    fi
    printf 'upload\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$size" "$round" $((t1 - t0)) \
        "$(cpu_seconds "$tmp/c.time")" "$(cpu_seconds "$rx_time")" \
        "$(peak_kib "$tmp/c.time")" "$(peak_kib "$rx_time")" >>"$runs"
    rm -rf "$store"
}

# kind size round wall_ns cpu_sender cpu_answerer rss_sender rss_answerer
printf 'kind\tmib\tround\twall_ns\tcpu_client\tcpu_receiver\trss_client_kib\trss_receiver_kib\n' >"$runs"
for size in "$big_mib" "$mid_mib"; do
    for round in $(seq 1 "$rounds"); do
        run_limit pingpong "$size" "$round"
        run_limit polling "$size" "$round"
        run_limit fileio "$size" "$round"
        run_upload "$size" "$round"
    done
done

# Tiny uploads against one receiver; the stored copy is removed each time so
# that every run is a fresh upload, not the "already there" answer.
start_receiver "$tmp/store"
for round in $(seq 1 "$tiny_runs"); do
    rm -f "$tmp/store/127.0.0.1/test.avi"
    t0=$(now_ns)
    (cd "$work/src-tiny" && "$bin/uploader" >"$tmp/c.out") || { echo "bench/run.sh: tiny upload failed" >&2; exit 1; }
    t1=$(now_ns)
    cmp -s "$work/src-tiny/test.avi" "$tmp/store/127.0.0.1/test.avi" || { echo "bench/run.sh: tiny file differs" >&2; exit 1; }
    printf 'tiny\t0\t%s\t%s\t-\t-\t-\t-\n' "$round" $((t1 - t0)) >>"$runs"
done
stop_receiver

# --- the table ---------------------------------------------------------------
awk -F'\t' -v cores="$(nproc)" -v rounds="$rounds" -v tiny_bytes="$tiny_bytes" '
function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function lo(list,    n, a, i, m) { n = split(list, a, " "); m = a[1]; for (i = 2; i <= n; i++) if (a[i] < m) m = a[i]; return m }
function hi(list,    n, a, i, m) { n = split(list, a, " "); m = a[1]; for (i = 2; i <= n; i++) if (a[i] > m) m = a[i]; return m }
function add(k, v) { vals[k] = (k in vals) ? vals[k] " " v : v }
NR == 1 { next }
$1 == "tiny" { add("tiny", $4 / 1e6); next }
{
    key = $1 SUBSEP $2
    sizes[$2] = 1
    mibps = $2 / ($4 / 1e9)
    add(key SUBSEP "mibps", mibps)
    # CPU times come in hundredths of a second: summed over the rounds
    # they are exact enough for the small file too.
    gib[key] += $2 / 1024
    if ($1 == "upload") {
        cpuc[key] += $5; cpur[key] += $6; cput[key] += $5 + $6
        add(key SUBSEP "rssc", $7); add(key SUBSEP "rssr", $8)
    } else {
        cput[key] += $5
    }
    speed[$1, $2, $3] = mibps
}
END {
    printf "Machine: %d cores. Rounds: %d (the three limits and the upload, in turn).\n\n", cores, rounds
    print "| file | run | MiB/s median | MiB/s min-max | CPU s/GiB client | CPU s/GiB receiver | CPU s/GiB both | peak RSS client | peak RSS receiver |"
    print "|---|---|---|---|---|---|---|---|---|"
    n = 0; for (s in sizes) order[++n] = s + 0
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (order[j] > order[i]) { t = order[i]; order[i] = order[j]; order[j] = t }
    nk = split("pingpong polling fileio upload", kinds, " ")
    names["pingpong"] = "limit: ping-pong"; names["polling"] = "limit: ping-pong, 50 us poll"
    names["fileio"] = "limit: file I/O"; names["upload"] = "uploader + receiver"
    for (i = 1; i <= n; i++) {
        s = order[i]
        for (k = 1; k <= nk; k++) {
            key = kinds[k] SUBSEP s
            m = vals[key SUBSEP "mibps"]
            if (kinds[k] == "upload") {
                printf "| %d MiB | %s | %.1f | %.1f-%.1f | %.2f | %.2f | %.2f | %.2f MiB | %.2f MiB |\n", s, names[kinds[k]], median(m), lo(m), hi(m),
                    cpuc[key] / gib[key], cpur[key] / gib[key], cput[key] / gib[key],
                    hi(vals[key SUBSEP "rssc"]) / 1024, hi(vals[key SUBSEP "rssr"]) / 1024
            } else {
                printf "| %d MiB | %s | %.1f | %.1f-%.1f | - | - | %.2f | - | - |\n", s, names[kinds[k]], median(m), lo(m), hi(m),
                    cput[key] / gib[key]
            }
        }
    }
    print ""
    print "| file | ratio, same round | median | min-max |"
    print "|---|---|---|---|"
    for (i = 1; i <= n; i++) {
        s = order[i]
        for (k = 1; k < nk; k++) {
            r = ""
            for (round = 1; round <= rounds; round++) r = r (r == "" ? "" : " ") speed["upload", s, round] / speed[kinds[k], s, round]
            printf "| %d MiB | upload / %s | %.2f | %.2f-%.2f |\n", s, names[kinds[k]], median(r), lo(r), hi(r)
        }
    }
    t = vals["tiny"]
    printf "\nTiny upload (%d bytes: start-up, handshake, one chunk, stored and flushed): median %.2f ms, min-max %.2f-%.2f ms over %d runs.\n",
        tiny_bytes, median(t), lo(t), hi(t), split(t, dummy, " ")
    print "MiB/s: the file size over the wall time of the sending process. CPU: user + system time of all rounds over all bytes sent; a limit counts both its processes. Peak RSS: the largest of the rounds."
}' "$runs" | tee "$build/bench-results.md"
