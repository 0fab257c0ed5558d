#!/usr/bin/env bash
# What the receiver serves at once: a room of 1 to 1000 machines, each
# uploading lock-step.
#
#   bench/capacity.sh [--rounds N] [--mib M] [--min-mib E] [--counts "1 8 64 256 1000"]
#                     [--threads K] [--poll] [--anchor] [--receiver-cpus C]
#                     [--receiver PATH] [--receiver-args "ARGS"]
#
# In a private network namespace, round after round (default 5), for each
# count N, a fresh receiver takes one upload from each of N machines
# (`loadgen --hosts`: 127.0.0.2 and the addresses after it, one each), of
# M/N MiB (default M 256) but at least E MiB (default 1) each; every stored
# file is checked. The receiver runs with its default options (and ARGS) as
# the service runs it: as user nobody without capabilities, so that its
# receive buffer stops at net.core.rmem_max, with a soft RLIMIT_NOFILE of
# 1024 and a hard one of 524288 (systemd's defaults). It runs on the upper
# half of the processors (with --receiver-cpus, on the first C of them) and
# loadgen's K threads (default 4; with --poll they poll instead of
# sleeping) on the lower half. With --anchor each count of each round is
# also given to naive_server (bench/naive_server.cpp: one loop, recvfrom,
# pwrite, sendto) twice: once as one loop pinned to the first processor of
# the upper half, and once as T loops (`naive_server --threads T`, one
# socket each in a port group steered by source address as the receiver's)
# pinned to the receiver's processors, T their count; both run the same
# way and each socket is given the receive buffer the receiver's got (so
# that they differ in their loops, not in a setting). The table adds, for
# each, its MiB/s, the same-round ratio receiver/naive (median), files
# stored, drops and resends; --anchor polls, as the load must outrun the
# servers for the ratios to mean anything. Every upload comes from an
# address of its own, as a room's machines do. Datagrams dropped for a
# full receive buffer are RcvbufErrors of /proc/net/snmp, which counts this
# namespace alone. Prints per count the aggregate MiB/s (all bytes over
# loadgen's wall time; medians), the same-round ratios to one machine and
# to 64, files stored of all, uploads refused and given up (20 sends
# unanswered) or unfinished after 120 s, drops, resends, the resends of
# completing chunks (loadgen's last_resends: a completing reply later than
# the client's 1 s wait), and the receiver's peak RSS from /usr/bin/time
# and its thread count (Threads: of /proc/PID/status while it serves)
# (also left in build-bench/capacity-results.md).
# --receiver runs another build of the receiver, to measure a change
# against the one before it.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

build=${BENCH_BUILD_DIR:-$root/build-bench}
work=$build/capacity
rounds=5
mib=256
min_mib=1
counts="1 8 64 256 1000"
threads=4
poll=0
anchor=0
receiver_cpus=
inside=0
receiver=
receiver_args=
while [ $# -gt 0 ]; do
    case $1 in
    --rounds) rounds=$2; shift ;;
    --mib) mib=$2; shift ;;
    --min-mib) min_mib=$2; shift ;;
    --counts) counts=$2; shift ;;
    --threads) threads=$2; shift ;;
    --poll) poll=1 ;;
    --anchor) anchor=1; poll=1 ;;
    --receiver-cpus) receiver_cpus=$2; shift ;;
    --receiver) receiver=$(realpath "$2"); shift ;;
    --receiver-args) receiver_args=$2; shift ;;
    --inside) inside=1 ;;
    -h|--help) bench_help ;;
    *) bench_unknown_argument "$1" ;;
    esac
    shift
done
bench_check_rounds "$rounds"
bin=$build/bin
receiver=${receiver:-$bin/receiver}
port=9000

if [ "$inside" = 0 ]; then
    bench_require /usr/bin/time:time unshare:util-linux ip:iproute2 taskset:util-linux \
        setpriv:util-linux prlimit:util-linux ss:iproute2
    bench_build "$build" receiver loadgen naive_server
    mkdir -p "$work"
    args=(--rounds "$rounds" --mib "$mib" --min-mib "$min_mib" --counts "$counts"
        --threads "$threads" --receiver "$receiver" --receiver-args "$receiver_args")
    [ "$poll" = 1 ] && args+=(--poll)
    [ "$anchor" = 1 ] && args+=(--anchor)
    [ -n "$receiver_cpus" ] && args+=(--receiver-cpus "$receiver_cpus")
    bench_enter_namespace_with_users "${args[@]}"
fi

bench_inside "$work"
bench_split_processors
bench_receiver_processors "$receiver_cpus"

# The receive buffer the receiver's socket got, from ss.
receive_buffer() {  # port
    ss -uamnH "sport = :$1" | sed -n 's/.*skmem:([^)]*rb\([0-9]*\).*/\1/p' | head -1
}

# One load of `n` uploads of `each` bytes into "$store", the figures in
# $out; the server must be running.
load() {  # n each
    # Uploads that fail are a figure of the table (stored of all), not the
    # end of the run.
    out=$(taskset -c "$gen_cpus" "$bin/loadgen" --uploads "$1" --hosts 127.0.0.2 --bytes "$2" \
        --dir "$store" --port "$port" --max-seconds 120 --threads "$threads" --poll "$poll") || true
    [ -n "$out" ] || bench_fail "loadgen printed nothing"
}

field() {  # name: the figure NAME of $out
    sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<" $out"
}

# An anchor's MiB/s, files stored, drops, resends and receive buffer for
# one load: naive_server with `loops` threads on processors `cpus`, each
# socket asking for what the receiver's got (which the system doubles).
naive_load() {  # n each loops cpus
    local before after
    rm -rf "$store"
    bench_service_command "$store"
    bench_start naive taskset -c "$4" "${bench_service[@]}" "$bin/naive_server" \
        --port "$port" --dir "$store" --rcvbuf $((rcvbuf / 2)) --threads "$3"
    naive_rcvbuf=$(receive_buffer "$port")
    before=$(bench_rcvbuf_errors)
    load "$1" "$2"
    after=$(bench_rcvbuf_errors)
    bench_stop "$bench_pid"
    printf '%s\t%s\t%s\t%s\t%s' "$(field mibps)" "$(field checked)" $((after - before)) "$(field resends)" "$naive_rcvbuf"
    rm -rf "$store"
}

runs=$work/runs.tsv
printf 'uploads\tround\tmibps\tstored\tdrops\tresends\trss_receiver_kib\trcvbuf\trefused\tlost\tthreads\tnaive_mibps\tnaive_stored\tnaive_drops\tnaive_resends\tnaive_rcvbuf\tloops_mibps\tloops_stored\tloops_drops\tloops_resends\tloops_rcvbuf\tlast_resends\n' >"$runs"
for round in $(seq 1 "$rounds"); do
    for n in $counts; do
        store=$tmp/store
        rm -rf "$store"
        bench_service_command "$store"
        each=$((mib * 1048576 / n))
        [ "$each" -ge $((min_mib * 1048576)) ] || each=$((min_mib * 1048576))
        # shellcheck disable=SC2086  # the receiver's extra options, split at blanks
        bench_start_timed receiver taskset -c "$rx_cpus" "${bench_service[@]}" "$receiver" \
            --port "$port" --dir "$store" --quiet $receiver_args
        rcvbuf=$(receive_buffer "$port")
        before=$(bench_rcvbuf_errors)
        load "$n" "$each"
        after=$(bench_rcvbuf_errors)
        rx_threads=$(bench_threads "$bench_pid")
        rx_last=$(field last_resends)
        bench_stop "$bench_pid" "$bench_job"
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t' "$n" "$round" "$(field mibps)" \
            "$(field checked)" $((after - before)) "$(field resends)" \
            "$(peak_kib "$tmp/receiver.time")" "$rcvbuf" "$(field refused)" \
            $(($(field gave_up) + $(field unfinished))) "$rx_threads" >>"$runs"
        rm -rf "$store"
        if [ "$anchor" = 1 ]; then
            naive_load "$n" "$each" 1 "$naive_cpu"
            printf '\t'
            naive_load "$n" "$each" "$bench_receiver_count" "$rx_cpus"
        else
            printf -- '-\t0\t0\t0\t0\t-\t0\t0\t0\t0'
        fi >>"$runs"
        printf '\t%s\n' "$rx_last" >>"$runs"
    done
done

awk -F'\t' -v mib="$mib" -v min_mib="$min_mib" -v rounds="$rounds" -v counts="$counts" \
    -v up="$(uptime)" -v rxc="$rx_cpus" -v genc="$gen_cpus" -v threads="$threads" -v poll="$poll" \
    -v user="$bench_service_user" -v nofile="$bench_service_nofile" -v args="$receiver_args" \
    -v rmem_max="$(cat /proc/sys/net/core/rmem_max)" -v rxn="$bench_receiver_count" \
    -v anchor="$anchor" -v naivec="$naive_cpu" "$bench_awk_stats"'
NR == 1 { next }
{
    add($1, $3); speed[$1, $2] = $3; stored[$1] += $4; all[$1] += $1; drops[$1] += $5
    resends[$1] += $6; if ($7 > rss[$1]) rss[$1] = $7; rcvbuf = $8
    refused[$1] += $9; lost[$1] += $10; if ($11 > nthreads[$1]) nthreads[$1] = $11
    add("naive" SUBSEP $1, $12); speed["naive" SUBSEP $1, $2] = $12; nstored[$1] += $13
    ndrops[$1] += $14; nresends[$1] += $15; nrcvbuf = $16
    add("loops" SUBSEP $1, $17); speed["loops" SUBSEP $1, $2] = $17; lstored[$1] += $18
    ldrops[$1] += $19; lresends[$1] += $20; lrcvbuf = $21; last[$1] += $22
}
function ratio(k, ref,    r, round) {
    if (!((ref, 1) in speed)) return "-"
    r = ""
    for (round = 1; round <= rounds; round++) r = push(r, speed[ref, round] > 0 ? speed[k, round] / speed[ref, round] : 0)
    return sprintf("%.2f", median(r))
}
# The receiver over an anchor ("naive": one loop, "loops": as many as the
# receiver has processors), same round.
function over(anchor, k,    r, round) {
    r = ""
    for (round = 1; round <= rounds; round++) r = push(r, speed[anchor SUBSEP k, round] > 0 ? speed[k, round] / speed[anchor SUBSEP k, round] : 0)
    return sprintf("%.2f", median(r))
}
END {
    printf "One upload per machine, %d MiB in all but at least %d MiB each, %d rounds; receiver: default options%s, as %s, RLIMIT_NOFILE %s, receive buffer %d bytes (net.core.rmem_max %d); receiver on processors %s (%d), loadgen (%d threads%s, one source address per machine from 127.0.0.2) on %s%s; uptime at the end:%s\n\n", mib, min_mib, rounds, args == "" ? "" : " and " args, user, nofile, rcvbuf, rmem_max, rxc, rxn, threads, poll ? ", polling" : "", genc, anchor ? "; anchors, run the same way: naive_server on processor " naivec ", receive buffer " nrcvbuf " bytes, and naive_server --threads " rxn " on processors " rxc ", receive buffer " lrcvbuf " bytes a socket" : "", up
    printf "| machines at once | MiB each | MiB/s median (all uploads) | x one machine, same round | x 64 machines, same round | files stored | refused / given up or unfinished | RcvbufErrors, all rounds | resends, all rounds | resends of completing chunks, all rounds | peak RSS receiver, largest | receiver threads |%s\n", anchor ? " naive_server MiB/s median | receiver / naive, same round (median) | naive files stored | naive RcvbufErrors / resends | " rxn " naive loops MiB/s median | receiver / " rxn " naive loops, same round (median) | " rxn " naive loops files stored | " rxn " naive loops RcvbufErrors / resends |" : ""
    printf "|---|---|---|---|---|---|---|---|---|---|---|---|%s\n", anchor ? "---|---|---|---|---|---|---|---|" : ""
    n = split(counts, c, " ")
    for (i = 1; i <= n; i++) {
        each = mib / c[i]; if (each < min_mib) each = min_mib
        printf "| %d | %g | %.1f | %s | %s | %d/%d | %d / %d | %d | %d | %d | %.2f MiB | %d |", c[i], each, median(vals[c[i]]), ratio(c[i], 1), ratio(c[i], 64), stored[c[i]], all[c[i]], refused[c[i]], lost[c[i]], drops[c[i]], resends[c[i]], last[c[i]], rss[c[i]] / 1024, nthreads[c[i]]
        if (anchor) printf " %.1f | %s | %d/%d | %d / %d | %.1f | %s | %d/%d | %d / %d |", median(vals["naive" SUBSEP c[i]]), over("naive", c[i]), nstored[c[i]], all[c[i]], ndrops[c[i]], nresends[c[i]], median(vals["loops" SUBSEP c[i]]), over("loops", c[i]), lstored[c[i]], all[c[i]], ldrops[c[i]], lresends[c[i]]
        printf "\n"
    }
}' "$runs" | tee "$build/capacity-results.md"
