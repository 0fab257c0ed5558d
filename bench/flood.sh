#!/usr/bin/env bash
# What one host asking for upload after upload costs the honest ones.
#
#   bench/flood.sh [--rounds N] [--mib M] [--rate R] [--seconds S]
#                  [--as-service] [--receiver-cpus C] [--receiver PATH]
#                  [--receiver-args "ARGS"]
#
# In a private network namespace, round after round (default 5), 8 honest
# machines (127.0.0.2-127.0.0.9, `loadgen --hosts`) each upload M MiB
# (default 16) at once to a fresh receiver (its default options and ARGS)
# three times: alone; while `flood` sends requests for new 16 MiB files
# from 127.0.0.99 at R a second (default 5000); and while it sends them as
# fast as one sender goes. The flood starts just before the honest uploads
# and is stopped when they have ended; S (default 60) bounds both. Every
# honest file is checked. Prints per case the honest wall time (medians),
# its same-round ratio to the unflooded time, honest files stored of all,
# the requests sent, the files the flood left in the storage folder (under
# DIR/.partial/127.0.0.99 and DIR/127.0.0.99, largest of the rounds),
# drops at the receiver's socket (/proc/net/udp) and honest resends (also
# left in build-bench/flood-results.md), and the receiver's thread count
# (Threads: of /proc/PID/status while it serves). The receiver runs on the
# upper half of the processors (with --receiver-cpus, on the first C of
# them), loadgen and flood share the lower half. A receiver of several
# loops is asked for them through ARGS (e.g. --receiver-args "--threads 4").
# --as-service runs the receiver as bench/capacity.sh does: as user nobody
# without capabilities (its receive buffer capped by net.core.rmem_max),
# soft RLIMIT_NOFILE 1024. --receiver runs another build of the receiver.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

build=${BENCH_BUILD_DIR:-$root/build-bench}
work=$build/flood
rounds=5
mib=16
rate=5000
seconds=60
receiver=
receiver_args=
as_service=0
receiver_cpus=
inside=0
while [ $# -gt 0 ]; do
    case $1 in
    --rounds) rounds=$2; shift ;;
    --mib) mib=$2; shift ;;
    --rate) rate=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --receiver) receiver=$(realpath "$2"); shift ;;
    --receiver-args) receiver_args=$2; shift ;;
    --as-service) as_service=1 ;;
    --receiver-cpus) receiver_cpus=$2; shift ;;
    --inside) inside=1 ;;
    -h|--help) bench_help ;;
    *) bench_unknown_argument "$1" ;;
    esac
    shift
done
bench_check_rounds "$rounds"
bin=$build/bin
receiver=${receiver:-$bin/receiver}
honest=8
flooder=127.0.0.99
port=9000

if [ "$inside" = 0 ]; then
    bench_require /usr/bin/time:time unshare:util-linux ip:iproute2 taskset:util-linux \
        setpriv:util-linux prlimit:util-linux
    bench_build "$build" receiver loadgen flood
    mkdir -p "$work"
    args=(--rounds "$rounds" --mib "$mib" --rate "$rate" --seconds "$seconds"
        --receiver "$receiver" --receiver-args "$receiver_args")
    [ "$as_service" = 1 ] && args+=(--as-service)
    [ -n "$receiver_cpus" ] && args+=(--receiver-cpus "$receiver_cpus")
    bench_enter_namespace_with_users "${args[@]}"
fi

bench_inside "$work"
bench_split_processors
bench_receiver_processors "$receiver_cpus"
# loadgen and flood are one thread each: a processor of the lower half each
# where there are two.
lower=${gen_cpus#*-}
[ "$lower" != "$gen_cpus" ] && [ "$lower" -ge 1 ] && flood_cpus=$lower || flood_cpus=${gen_cpus%-*}
load_cpus=${gen_cpus%-*}

# One case: the honest uploads, with a flood at `rate` (none, a number, or
# max), appended to $runs.
run_case() {  # case round
    local kind=$1 round=$2 store=$tmp/store out flood_out=- flood_pid drops before after left threads
    rm -rf "$store"
    bench_service=()
    bench_service_user=root
    [ "$as_service" = 1 ] && bench_service_command "$store"
    # shellcheck disable=SC2086  # the receiver's extra options, split at blanks
    bench_start_timed receiver taskset -c "$rx_cpus" "${bench_service[@]}" "$receiver" \
        --port "$port" --dir "$store" --quiet $receiver_args
    before=$(bench_rcvbuf_errors)
    if [ "$kind" != none ]; then
        local flood_rate=0
        [ "$kind" = max ] || flood_rate=$kind
        taskset -c "$flood_cpus" "$bin/flood" --from "$flooder" --port "$port" --rate "$flood_rate" \
            --seconds $((seconds + 5)) >"$tmp/flood.out" &
        flood_pid=$!
        bench_pids+=("$flood_pid")
    fi
    # A failed upload is a figure of the table (stored of all), not the end
    # of the run.
    out=$(taskset -c "$load_cpus" "$bin/loadgen" --uploads "$honest" --hosts 127.0.0.2 \
        --bytes $((mib * 1048576)) --dir "$store" --port "$port" --max-seconds "$seconds") || true
    [ -n "$out" ] || bench_fail "loadgen printed nothing"
    if [ "$kind" != none ]; then
        bench_stop "$flood_pid"
        flood_out=$(sed -n 's/.*sent=\([0-9]*\).*/\1/p' "$tmp/flood.out")
    fi
    drops=$(bench_socket_drops "$port")
    after=$(bench_rcvbuf_errors)
    threads=$(bench_threads "$bench_pid")
    bench_stop "$bench_pid" "$bench_job"
    # Either folder may be missing: a receiver that stored nothing for it.
    left=$({ find "$store/.partial/$flooder" "$store/$flooder" -type f 2>/dev/null || true; } | wc -l)
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$round" \
        "$(sed -n 's/.*seconds=\([0-9.]*\) .*/\1/p' <<<"$out")" \
        "$(sed -n 's/.*checked=\([0-9]*\).*/\1/p' <<<"$out")" "$flood_out" "$left" "$drops" \
        $((after - before)) "$(sed -n 's/.*resends=\([0-9]*\).*/\1/p' <<<"$out")" \
        "$(peak_kib "$tmp/receiver.time")" "$(sed -n 's/.*refused=\([0-9]*\).*/\1/p' <<<"$out")" \
        $(($(sed -n 's/.*gave_up=\([0-9]*\) unfinished=\([0-9]*\).*/\1 + \2/p' <<<"$out"))) \
        "$threads" >>"$runs"
    rm -rf "$store"
}

runs=$work/runs.tsv
printf 'case\tround\tseconds\tstored\tflood_sent\tflood_files\tsocket_drops\trcvbuf_errors\tresends\trss_kib\trefused\tlost\tthreads\n' >"$runs"
for round in $(seq 1 "$rounds"); do
    for kind in none "$rate" max; do
        run_case "$kind" "$round"
    done
done

awk -F'\t' -v mib="$mib" -v rounds="$rounds" -v honest="$honest" -v rate="$rate" \
    -v up="$(uptime)" -v rxc="$rx_cpus" -v lc="$load_cpus" -v fc="$flood_cpus" \
    -v args="$receiver_args" -v user="$bench_service_user" \
    -v rmem_max="$(cat /proc/sys/net/core/rmem_max)" -v rxn="$bench_receiver_count" \
    "$bench_awk_stats"'
NR == 1 { next }
{
    add($1, $3); t[$1, $2] = $3; stored[$1] += $4; all[$1] += honest
    if ($5 != "-") sent[$1] = push(sent[$1], $5)
    if ($6 > left[$1]) left[$1] = $6
    drops[$1] += $7; rcvbuf[$1] += $8; resends[$1] += $9; if ($10 > rss[$1]) rss[$1] = $10
    refused[$1] += $11; lost[$1] += $12; if ($13 > threads) threads = $13
}
END {
    printf "%d honest machines x %d MiB, %d rounds; receiver options: defaults%s, as %s (net.core.rmem_max %d); receiver on processors %s (%d), %d threads; loadgen on %s, flood on %s; uptime at the end:%s\n\n", honest, mib, rounds, args == "" ? "" : " " args, user, rmem_max, rxc, rxn, threads, lc, fc, up
    print "| flood from one host | honest seconds, median (min-max) | x unflooded, same round (median, max) | honest files stored | honest refused / given up or unfinished | requests sent, median | flood files left, largest | drops at the receiver socket, all rounds | RcvbufErrors, all rounds | honest resends, all rounds | peak RSS receiver |"
    print "|---|---|---|---|---|---|---|---|---|---|---|"
    n = split("none " rate " max", c, " ")
    for (i = 1; i <= n; i++) {
        k = c[i]; r = ""
        for (round = 1; round <= rounds; round++) r = push(r, t[k, round] / t["none", round])
        name = k == "none" ? "none" : k == "max" ? "as fast as one sender goes" : k "/s"
        printf "| %s | %.3f (%.3f-%.3f) | %.2f, %.2f | %d/%d | %d / %d | %s | %d | %d | %d | %d | %.2f MiB |\n", name, median(vals[k]), lo(vals[k]), hi(vals[k]), median(r), hi(r), stored[k], all[k], refused[k], lost[k], k == "none" ? "-" : median(sent[k]), left[k], drops[k], rcvbuf[k], resends[k], rss[k] / 1024
    }
}' "$runs" | tee "$build/flood-results.md"
