#!/usr/bin/env bash
# What the receiver serves at once: 1, 8 and 64 lock-step uploads together.
#
#   bench/capacity.sh [--rounds N] [--mib M] [--counts "1 8 64"] [--receiver PATH]
#
# In a private network namespace, round after round (default 5), for each
# count N of uploads, a fresh receiver (--max-uploads 64) takes N uploads
# of M/N MiB each (default M 256) from `loadgen`, one process driving them
# all over epoll; every stored file is checked. The receiver runs on its
# own processors (the upper half of them) and loadgen on the lower half, so
# that neither starves the other. Datagrams the receiver's socket dropped
# are read from RcvbufErrors in /proc/net/snmp, which counts this namespace
# alone. Prints medians and the same-round ratio to one upload (also left in
# build-bench/capacity-results.md), with the receiver's peak RSS from
# /usr/bin/time. --receiver runs another build of the
# receiver, to measure a change against the one before it.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

build=${BENCH_BUILD_DIR:-$root/build-bench}
work=$build/capacity
rounds=5
mib=256
counts="1 8 64"
inside=0
receiver=
while [ $# -gt 0 ]; do
    case $1 in
    --rounds) rounds=$2; shift ;;
    --mib) mib=$2; shift ;;
    --counts) counts=$2; shift ;;
    --receiver) receiver=$(realpath "$2"); shift ;;
    --inside) inside=1 ;;
    -h|--help) bench_help ;;
    *) bench_unknown_argument "$1" ;;
    esac
    shift
done
bin=$build/bin
receiver=${receiver:-$bin/receiver}

if [ "$inside" = 0 ]; then
    bench_require /usr/bin/time:time unshare:util-linux ip:iproute2 taskset:util-linux
    bench_build "$build" receiver loadgen
    mkdir -p "$work"
    bench_enter_namespace --rounds "$rounds" --mib "$mib" --counts "$counts" --receiver "$receiver"
fi

bench_inside "$work"

cores=$(nproc)
half=$((cores / 2))
[ "$half" -ge 1 ] || half=1
gen_cpus=0-$((half - 1))
rx_cpus=$half-$((cores - 1))
[ "$cores" -ge 2 ] || { gen_cpus=0; rx_cpus=0; }

rcvbuf_errors() { awk '/^Udp:/ && ++n == 2 { print $6 }' /proc/net/snmp; }

runs=$work/runs.tsv
printf 'uploads\tround\tmibps\tdrops\tresends\trss_receiver_kib\n' >"$runs"
for round in $(seq 1 "$rounds"); do
    for n in $counts; do
        rm -rf "$tmp/store"
        bench_start_timed receiver taskset -c "$rx_cpus" "$receiver" --port 9000 --dir "$tmp/store" --quiet \
            --max-uploads 64
        before=$(rcvbuf_errors)
        out=$(taskset -c "$gen_cpus" "$bin/loadgen" --uploads "$n" --bytes $((mib * 1048576 / n)) \
            --dir "$tmp/store" --max-seconds 120) || bench_fail "loadgen failed: $out"
        after=$(rcvbuf_errors)
        bench_stop "$bench_pid" "$bench_job"
        rss=$(peak_kib "$tmp/receiver.time")
        mibps=$(sed -n 's/.*mibps=\([0-9.]*\).*/\1/p' <<<"$out")
        resends=$(sed -n 's/.*resends=\([0-9]*\).*/\1/p' <<<"$out")
        printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$round" "$mibps" $((after - before)) "$resends" "$rss" >>"$runs"
    done
done

awk -F'\t' -v mib="$mib" -v rounds="$rounds" -v counts="$counts" -v up="$(uptime)" \
    -v rxc="$rx_cpus" -v genc="$gen_cpus" "$bench_awk_stats"'
NR == 1 { next }
{ add($1, $3); speed[$1, $2] = $3; drops[$1] += $4; resends[$1] += $5; if ($6 > rss[$1]) rss[$1] = $6 }
END {
    printf "%d MiB in all per run, %d rounds; receiver on processors %s, loadgen on %s; uptime at the end:%s\n\n", mib, rounds, rxc, genc, up
    print "| uploads at once | MiB/s median (all uploads) | x one upload, same round | RcvbufErrors, all rounds | resends, all rounds | peak RSS receiver, largest |"
    print "|---|---|---|---|---|---|"
    n = split(counts, c, " ")
    for (i = 1; i <= n; i++) {
        r = ""
        for (round = 1; round <= rounds; round++) r = push(r, speed[c[i], round] / speed[c[1], round])
        printf "| %d | %.1f | %.2f | %d | %d | %.2f MiB |\n", c[i], median(vals[c[i]]), median(r), drops[c[i]], resends[c[i]], rss[c[i]] / 1024
    }
}' "$runs" | tee "$build/capacity-results.md"
