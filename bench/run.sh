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
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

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
    -h|--help) bench_help ;;
    *) bench_unknown_argument "$1" ;;
    esac
    shift
done
bench_check_rounds "$rounds"
bin=$build/bin
tiny_bytes=100
mib=1048576

# --- outside the namespace: tools, build, files -----------------------------
if [ "$inside" = 0 ]; then
    bench_require /usr/bin/time:time unshare:util-linux ip:iproute2 cmp:diffutils
    bench_build "$build" uploader receiver lockstep

    mkdir -p "$work"
    # The client always sends ./test.avi, so each size has a folder of its own.
    for size in "$big_mib" "$mid_mib"; do
        mkdir -p "$work/src-$size"
        bench_random_file "$work/src-$size/test.avi" $((size * mib))
    done
    mkdir -p "$work/src-tiny"
    bench_random_file "$work/src-tiny/test.avi" "$tiny_bytes"

    args=(--rounds "$rounds")
    [ "$quick" = 1 ] && args+=(--quick)
    bench_enter_namespace "${args[@]}"
fi

# --- inside the private namespace --------------------------------------------
bench_inside "$work"
runs=$work/runs.tsv
rx_time=$tmp/receiver.time

# A receiver storing in $1, under /usr/bin/time (its report in $rx_time).
start_receiver() {  # store-dir
    rm -rf "$1"
    bench_start_timed receiver "$bin/receiver" --port 9000 --dir "$1" --quiet
    rx_pid=$bench_pid
    rx_job=$bench_job
}

stop_receiver() { bench_stop "$rx_pid" "$rx_job"; }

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
        bench_check_copy "$src" "$tmp/l.dat" "lockstep stored a different file"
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
        echo "$me: the upload of $size MiB failed (status $rc):" >&2
        tail -5 "$tmp/c.out" >&2
        exit 1
    fi
    bench_check_copy "$work/src-$size/test.avi" "$store/127.0.0.1/test.avi" \
        "the stored $size MiB file differs from the original"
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
    (cd "$work/src-tiny" && "$bin/uploader" >"$tmp/c.out") || bench_fail "tiny upload failed"
    t1=$(now_ns)
    bench_check_copy "$work/src-tiny/test.avi" "$tmp/store/127.0.0.1/test.avi" "tiny file differs"
    printf 'tiny\t0\t%s\t%s\t-\t-\t-\t-\n' "$round" $((t1 - t0)) >>"$runs"
done
stop_receiver

# --- the table ---------------------------------------------------------------
awk -F'\t' -v cores="$(nproc)" -v rounds="$rounds" -v tiny_bytes="$tiny_bytes" "$bench_awk_stats"'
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
            for (round = 1; round <= rounds; round++) r = push(r, speed["upload", s, round] / speed[kinds[k], s, round])
            printf "| %d MiB | upload / %s | %.2f | %.2f-%.2f |\n", s, names[kinds[k]], median(r), lo(r), hi(r)
        }
    }
    t = vals["tiny"]
    printf "\nTiny upload (%d bytes: start-up, handshake, one chunk, stored and flushed): median %.2f ms, min-max %.2f-%.2f ms over %d runs.\n",
        tiny_bytes, median(t), lo(t), hi(t), split(t, dummy, " ")
    print "MiB/s: the file size over the wall time of the sending process. CPU: user + system time of all rounds over all bytes sent; a limit counts both its processes. Peak RSS: the largest of the rounds."
}' "$runs" | tee "$build/bench-results.md"
