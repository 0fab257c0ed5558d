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

root=$(cd "$(dirname "$0")/.." && pwd)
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
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) echo "bench/capacity.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
bin=$build/bin
receiver=${receiver:-$bin/receiver}

if [ "$inside" = 0 ]; then
    [ -x /usr/bin/time ] || { echo "bench/capacity.sh: /usr/bin/time is missing; install with: apt-get install time" >&2; exit 1; }
    for tool in unshare:util-linux ip:iproute2 taskset:util-linux; do
        command -v "${tool%%:*}" >/dev/null ||
            { echo "bench/capacity.sh: ${tool%%:*} is missing; install with: apt-get install ${tool#*:}" >&2; exit 1; }
    done
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPLOAD_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target receiver loadgen >/dev/null
    mkdir -p "$work"
    exec unshare --net --map-root-user "$0" --inside --rounds "$rounds" --mib "$mib" --counts "$counts" \
        --receiver "$receiver"
fi

ip link set lo up
tmp=$(mktemp -d "$work/tmp.XXXXXX")
rx_pid=
rx_wrapper=
cleanup() {
    [ -n "$rx_pid" ] && kill -TERM "$rx_pid" 2>/dev/null && wait "$rx_wrapper" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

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
        # /usr/bin/time passes no signal on: the receiver's own pid is stopped.
        /usr/bin/time -v -o "$tmp/rx.time" sh -c 'echo $$ >"$0"; exec "$@"' "$tmp/rx.pid" \
            taskset -c "$rx_cpus" "$receiver" --port 9000 --dir "$tmp/store" --quiet --max-uploads 64 \
            2>"$tmp/rx.log" </dev/null >/dev/null &
        rx_wrapper=$!
        for _ in $(seq 200); do grep -q "listening on" "$tmp/rx.log" && break; sleep 0.02; done
        grep -q "listening on" "$tmp/rx.log" || { echo "bench/capacity.sh: the receiver did not start" >&2; cat "$tmp/rx.log" >&2; exit 1; }
        rx_pid=$(cat "$tmp/rx.pid")
        before=$(rcvbuf_errors)
        out=$(taskset -c "$gen_cpus" "$bin/loadgen" --uploads "$n" --bytes $((mib * 1048576 / n)) \
            --dir "$tmp/store/127.0.0.1" --max-seconds 120) || { echo "bench/capacity.sh: loadgen failed: $out" >&2; exit 1; }
        after=$(rcvbuf_errors)
        kill -TERM "$rx_pid"; wait "$rx_wrapper" || true; rx_pid=
        rss=$(awk -F': ' '/Maximum resident set size/ { print $NF }' "$tmp/rx.time")
        mibps=$(sed -n 's/.*mibps=\([0-9.]*\).*/\1/p' <<<"$out")
        resends=$(sed -n 's/.*resends=\([0-9]*\).*/\1/p' <<<"$out")
        printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$round" "$mibps" $((after - before)) "$resends" "$rss" >>"$runs"
    done
done

awk -F'\t' -v mib="$mib" -v rounds="$rounds" -v counts="$counts" -v up="$(uptime)" \
    -v rxc="$rx_cpus" -v genc="$gen_cpus" '
function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function add(k, v) { vals[k] = (k in vals) ? vals[k] " " v : v }
NR == 1 { next }
{ add($1, $3); speed[$1, $2] = $3; drops[$1] += $4; resends[$1] += $5; if ($6 > rss[$1]) rss[$1] = $6 }
END {
    printf "%d MiB in all per run, %d rounds; receiver on processors %s, loadgen on %s; uptime at the end:%s\n\n", mib, rounds, rxc, genc, up
    print "| uploads at once | MiB/s median (all uploads) | x one upload, same round | RcvbufErrors, all rounds | resends, all rounds | peak RSS receiver, largest |"
    print "|---|---|---|---|---|---|"
    n = split(counts, c, " ")
    for (i = 1; i <= n; i++) {
        r = ""
        for (round = 1; round <= rounds; round++) r = r (r == "" ? "" : " ") speed[c[i], round] / speed[c[1], round]
        printf "| %d | %.1f | %.2f | %d | %d | %.2f MiB |\n", c[i], median(vals[c[i]]), median(r), drops[c[i]], resends[c[i]], rss[c[i]] / 1024
    }
}' "$runs" | tee "$build/capacity-results.md"
