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
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

rounds=9
mib=256
inside=0
while [ $# -gt 0 ]; do
    case $1 in
    --rounds) rounds=$2; shift ;;
    --mib) mib=$2; shift ;;
    --inside) inside=1 ;;
    -h|--help) bench_help ;;
    -*) bench_unknown_argument "$1" ;;
    *) break ;;
    esac
    shift
done
if [ $# -ne 4 ]; then
    echo "$me: want A_RECEIVER A_UPLOADER B_RECEIVER B_UPLOADER" >&2
    exit 2
fi
bench_check_rounds "$rounds"

work=${BENCH_BUILD_DIR:-$root/build-bench}/ab
src=$work/src/test.avi

if [ "$inside" = 0 ]; then
    bench_require /usr/bin/time:time unshare:util-linux ip:iproute2 cmp:diffutils
    for prog in "$@"; do
        [ -x "$prog" ] || { echo "$me: $prog is not a program" >&2; exit 2; }
    done
    mkdir -p "$work/src"
    bench_random_file "$src" $((mib * 1048576))
    progs=()
    for prog in "$@"; do progs+=("$(realpath "$prog")"); done
    bench_enter_namespace --rounds "$rounds" --mib "$mib" "${progs[@]}"
fi

bench_inside "$work"

runs=$work/runs.tsv
printf 'pair\tround\twall_ns\tcpu_client\tcpu_receiver\trss_client_kib\trss_receiver_kib\n' >"$runs"
for round in $(seq 1 "$rounds"); do
    for pair in A B; do
        if [ "$pair" = A ]; then rx=$1 up=$2; else rx=$3 up=$4; fi
        rm -rf "$tmp/store"
        bench_start_timed receiver "$rx" --port 9000 --dir "$tmp/store" --quiet
        t0=$(now_ns)
        (cd "$work/src" && /usr/bin/time -v -o "$tmp/c.time" timeout 300 "$up" >"$tmp/c.out") ||
            { echo "$me: the upload of pair $pair failed" >&2; tail -3 "$tmp/c.out" >&2; exit 1; }
        t1=$(now_ns)
        bench_stop "$bench_pid" "$bench_job"
        bench_check_copy "$src" "$tmp/store/127.0.0.1/test.avi" "pair $pair stored a different file"
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$pair" "$round" $((t1 - t0)) "$(cpu_seconds "$tmp/c.time")" \
            "$(cpu_seconds "$tmp/receiver.time")" "$(peak_kib "$tmp/c.time")" "$(peak_kib "$tmp/receiver.time")" >>"$runs"
    done
done

awk -F'\t' -v mib="$mib" -v rounds="$rounds" -v up="$(uptime)" "$bench_awk_stats"'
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
    for (round = 1; round <= rounds; round++) r = push(r, sprintf("%.2f", speed["A", round] / speed["B", round]))
    printf "\nA / B, same round: median %.2f (each round: %s)\n", median(r), r
}' "$runs"
