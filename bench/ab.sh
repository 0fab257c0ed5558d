#!/usr/bin/env bash
# One lever alone: two builds' uploads on loopback in alternating rounds.
#
#   bench/ab.sh [--rounds N] [--mib M] A_RECEIVER A_UPLOADER B_RECEIVER B_UPLOADER
#
# In a private network namespace, round after round (default 9, a 256 MiB
# file of random bytes), pair A then pair B each upload the file once (a
# fresh receiver each time); every stored file is compared with the
# original. Prints per pair the median MiB/s (the file size over the wall
# time of the uploader), the median CPU seconds per GiB of each program
# (user + system from /usr/bin/time), the largest peak RSS of each, and
# the median of the same-round ratios A / B. The builds are made by hand, e.g. one tree with the lever
# and one without it, each with -DCMAKE_BUILD_TYPE=Release.
set -euo pipefail

rounds=9
mib=256
inside=0
while [ $# -gt 0 ]; do
    case $1 in
    --rounds) rounds=$2; shift ;;
    --mib) mib=$2; shift ;;
    --inside) inside=1 ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    -*) echo "bench/ab.sh: unknown argument $1" >&2; exit 2 ;;
    *) break ;;
    esac
    shift
done
if [ $# -ne 4 ]; then
    echo "bench/ab.sh: want A_RECEIVER A_UPLOADER B_RECEIVER B_UPLOADER" >&2
    exit 2
fi
if ! [ "$rounds" -ge 1 ] 2>/dev/null; then
    echo "bench/ab.sh: --rounds wants a count of at least 1" >&2
    exit 2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_BUILD_DIR:-$root/build-bench}/ab
src=$work/src/test.avi

if [ "$inside" = 0 ]; then
    [ -x /usr/bin/time ] || { echo "bench/ab.sh: /usr/bin/time is missing; install with: apt-get install time" >&2; exit 1; }
    for prog in "$@"; do
        [ -x "$prog" ] || { echo "bench/ab.sh: $prog is not a program" >&2; exit 2; }
    done
    mkdir -p "$work/src"
    if [ ! -f "$src" ] || [ "$(stat -c %s "$src")" != $((mib * 1048576)) ]; then
        head -c $((mib * 1048576)) /dev/urandom >"$src.tmp" && mv "$src.tmp" "$src"
    fi
    progs=()
    for prog in "$@"; do progs+=("$(realpath "$prog")"); done
    exec unshare --net --map-root-user "$0" --inside --rounds "$rounds" --mib "$mib" "${progs[@]}"
fi

ip link set lo up
tmp=$(mktemp -d "$work/tmp.XXXXXX")
rx_pid=
cleanup() {
    [ -n "$rx_pid" ] && kill -TERM "$rx_pid" 2>/dev/null
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

cpu_seconds() {  # /usr/bin/time -v report
    awk -F': ' '/User time \(seconds\)|System time \(seconds\)/ { s += $NF } END { printf "%.4f", s }' "$1"
}
peak_kib() { awk -F': ' '/Maximum resident set size/ { print $NF }' "$1"; }

runs=$work/runs.tsv
printf 'pair\tround\twall_ns\tcpu_client\tcpu_receiver\trss_client_kib\trss_receiver_kib\n' >"$runs"
for round in $(seq 1 "$rounds"); do
    for pair in A B; do
        if [ "$pair" = A ]; then rx=$1 up=$2; else rx=$3 up=$4; fi
        rm -rf "$tmp/store"
        # /usr/bin/time passes no signal on: the receiver's own pid is stopped.
        /usr/bin/time -v -o "$tmp/rx.time" sh -c 'echo $$ >"$0"; exec "$@"' "$tmp/rx.pid" \
            "$rx" --port 9000 --dir "$tmp/store" --quiet 2>"$tmp/rx.log" </dev/null >/dev/null &
        rx_wrapper=$!
        for _ in $(seq 200); do grep -q "listening on" "$tmp/rx.log" && break; sleep 0.02; done
        grep -q "listening on" "$tmp/rx.log" || { echo "bench/ab.sh: the receiver did not start" >&2; cat "$tmp/rx.log" >&2; exit 1; }
        rx_pid=$(cat "$tmp/rx.pid")
        t0=$(date +%s%N)
        (cd "$work/src" && /usr/bin/time -v -o "$tmp/c.time" timeout 300 "$up" >"$tmp/c.out") ||
            { echo "bench/ab.sh: the upload of pair $pair failed" >&2; tail -3 "$tmp/c.out" >&2; exit 1; }
        t1=$(date +%s%N)
        kill -TERM "$rx_pid"; wait "$rx_wrapper" || true; rx_pid=
        cmp -s "$src" "$tmp/store/127.0.0.1/test.avi" || { echo "bench/ab.sh: pair $pair stored a different file" >&2; exit 1; }
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$pair" "$round" $((t1 - t0)) "$(cpu_seconds "$tmp/c.time")" \
            "$(cpu_seconds "$tmp/rx.time")" "$(peak_kib "$tmp/c.time")" "$(peak_kib "$tmp/rx.time")" >>"$runs"
    done
done

awk -F'\t' -v mib="$mib" -v rounds="$rounds" -v up="$(uptime)" '
function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function add(k, v) { vals[k] = (k in vals) ? vals[k] " " v : v }
NR == 1 { next }
{ s = mib / ($3 / 1e9); speed[$1, $2] = s; add($1 "s", s); add($1 "c", $4); add($1 "r", $5)
  if ($6 > rc[$1]) rc[$1] = $6; if ($7 > rr[$1]) rr[$1] = $7 }
END {
    gib = mib / 1024
    printf "%d MiB on loopback, %d alternating rounds; uptime at the end:%s\n\n", mib, rounds, up
    print "| pair | MiB/s median | CPU s/GiB uploader | CPU s/GiB receiver | peak RSS uploader | peak RSS receiver |"
    print "|---|---|---|---|---|---|"
    split("A B", p, " ")
    for (i = 1; i <= 2; i++)
        printf "| %s | %.1f | %.2f | %.2f | %.2f MiB | %.2f MiB |\n", p[i], median(vals[p[i] "s"]), median(vals[p[i] "c"]) / gib,
            median(vals[p[i] "r"]) / gib, rc[p[i]] / 1024, rr[p[i]] / 1024
    r = ""
    for (round = 1; round <= rounds; round++) r = r (r == "" ? "" : " ") sprintf("%.2f", speed["A", round] / speed["B", round])
    printf "\nA / B, same round: median %.2f (each round: %s)\n", median(r), r
}' "$runs"
