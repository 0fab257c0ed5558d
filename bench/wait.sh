#!/usr/bin/env bash
# What waiting costs: processor time per GiB of each program on a link with
# a 0.2 ms round trip.
#
#   bench/wait.sh [--rounds N] [--mib M]
#
# In a private network namespace, the relay (tools/relay) delays every
# datagram by 0.1 ms each way between the uploader (127.0.0.1:9000) and the
# receiver (127.0.0.1:9001). Each round (default 5, a 32 MiB file of random
# bytes) uploads the file through it, compares the stored file, and takes
# user + system time of the uploader and of the receiver from
# /usr/bin/time; then the anchor pair uploads the same file through the same
# relay: naive_client (blocking sendto and recvfrom with a fixed SO_RCVTIMEO,
# the file read by fread) to naive_server (recvfrom, pwrite, sendto), both
# from bench/. Prints the medians of the rounds and the same-round ratios
# uploader/naive_client and receiver/naive_server of processor time per GiB
# (also left in build-bench/wait-results.md).
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

build=${BENCH_BUILD_DIR:-$root/build-bench}
work=$build/wait
rounds=5
mib=32
delay=0.1
inside=0
while [ $# -gt 0 ]; do
    case $1 in
    --rounds) rounds=$2; shift ;;
    --mib) mib=$2; shift ;;
    --delay-ms) delay=$2; shift ;;
    --inside) inside=1 ;;
    -h|--help) bench_help ;;
    *) bench_unknown_argument "$1" ;;
    esac
    shift
done
bench_check_rounds "$rounds"
bin=$build/bin
src=$work/src/test.avi

if [ "$inside" = 0 ]; then
    bench_require /usr/bin/time:time unshare:util-linux ip:iproute2 cmp:diffutils
    bench_build "$build" uploader receiver relay naive_client naive_server
    mkdir -p "$work/src"
    bench_random_file "$src" $((mib * 1048576))
    bench_enter_namespace --rounds "$rounds" --mib "$mib" --delay-ms "$delay"
fi

bench_inside "$work"

runs=$work/runs.tsv
printf 'round\twall_ns\tcpu_client\tcpu_receiver\tnaive_wall_ns\tcpu_naive_client\tcpu_naive_server\n' >"$runs"
# It runs through all rounds; the exit trap stops it.
bench_start relay timeout 600 "$bin/relay" --listen 127.0.0.1:9000 --target 127.0.0.1:9001 \
    --both "delay=100%:$delay" --max-seconds 600
for round in $(seq 1 "$rounds"); do
    rm -rf "$tmp/store"
    bench_start_timed receiver "$bin/receiver" --port 9001 --dir "$tmp/store" --quiet
    t0=$(now_ns)
    (cd "$work/src" && /usr/bin/time -v -o "$tmp/c.time" timeout 300 "$bin/uploader" >"$tmp/c.out") ||
        { echo "$me: the upload failed" >&2; tail -3 "$tmp/c.out" >&2; exit 1; }
    t1=$(now_ns)
    bench_stop "$bench_pid" "$bench_job"
    bench_check_copy "$src" "$tmp/store/127.0.0.1/test.avi" "the stored file differs"
    printf '%s\t%s\t%s\t%s\t' "$round" $((t1 - t0)) "$(cpu_seconds "$tmp/c.time")" "$(cpu_seconds "$tmp/receiver.time")" >>"$runs"

    rm -rf "$tmp/naive"
    bench_start_timed naive "$bin/naive_server" --port 9001 --dir "$tmp/naive"
    t0=$(now_ns)
    /usr/bin/time -v -o "$tmp/nc.time" timeout 300 "$bin/naive_client" "$src" --port 9000 >"$tmp/nc.out" ||
        { echo "$me: the naive upload failed" >&2; exit 1; }
    t1=$(now_ns)
    bench_stop "$bench_pid" "$bench_job"
    bench_check_copy "$src" "$tmp/naive/127.0.0.1/test.avi" "naive_server stored a different file"
    printf '%s\t%s\t%s\n' $((t1 - t0)) "$(cpu_seconds "$tmp/nc.time")" "$(cpu_seconds "$tmp/naive.time")" >>"$runs"
done

awk -F'\t' -v mib="$mib" -v rounds="$rounds" -v delay="$delay" -v up="$(uptime)" "$bench_awk_stats"'
NR == 1 { next }
{
    add("wall", $2 / 1e9); add("c", $3); add("r", $4)
    add("nwall", $5 / 1e9); add("nc", $6); add("ns", $7)
    add("xc", $6 > 0 ? $3 / $6 : 0); add("xs", $7 > 0 ? $4 / $7 : 0)
}
END {
    gib = mib / 1024
    chunks = mib * 256
    w = median(vals["wall"])
    printf "Link: relay delaying each datagram %s ms each way; %d MiB, %d rounds; uptime at the end:%s\n\n", delay, mib, rounds, up
    print "| pair | MiB/s median | us per round trip | CPU s/GiB uploading side | CPU s/GiB receiving side |"
    print "|---|---|---|---|---|"
    printf "| uploader, receiver | %.1f | %.0f | %.2f | %.2f |\n", mib / w, w / chunks * 1e6, median(vals["c"]) / gib, median(vals["r"]) / gib
    w = median(vals["nwall"])
    printf "| naive_client, naive_server | %.1f | %.0f | %.2f | %.2f |\n", mib / w, w / chunks * 1e6, median(vals["nc"]) / gib, median(vals["ns"]) / gib
    printf "\nSame round, CPU over the naive pair (median, min-max): uploader %.2f (%.2f-%.2f), receiver %.2f (%.2f-%.2f).\n", median(vals["xc"]), lo(vals["xc"]), hi(vals["xc"]), median(vals["xs"]), lo(vals["xs"]), hi(vals["xs"])
}' "$runs" | tee "$build/wait-results.md"
