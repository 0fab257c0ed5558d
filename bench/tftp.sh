#!/usr/bin/env bash
# One upload against TFTP with 4096-byte blocks, on the host's loopback.
#
#   bench/tftp.sh [--rounds N] [--mib M]
#
# Round after round (default 9, a 128 MiB file of random bytes), in turn:
# atftp puts the file to tftpd-hpa (blksize 4096), the uploader sends it to
# the receiver, and `lockstep` measures the plain and the polling ping-pong
# limits. Every stored file is compared with the original. Prints medians
# and same-round ratios (also left in build-bench/tftp-results.md).
#
# tftpd-hpa will not start in a network namespace that has only loopback,
# so this runs on the host's loopback: tftpd and lockstep on free high
# ports picked here, the receiver on 127.0.0.1:9000, where the uploader
# always sends (the run stops if that port is taken). in.tftpd runs in the
# foreground under a time limit and is stopped at the end.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

build=${BENCH_BUILD_DIR:-$root/build-bench}
work=$build/tftp
rounds=9
mib=128
while [ $# -gt 0 ]; do
    case $1 in
    --rounds) rounds=$2; shift ;;
    --mib) mib=$2; shift ;;
    -h|--help) bench_help ;;
    *) bench_unknown_argument "$1" ;;
    esac
    shift
done

bench_require atftp:atftp in.tftpd:tftpd-hpa ss:iproute2 cmp:diffutils

port_taken() { [ -n "$(ss -Hulna "sport = :$1" 2>/dev/null)" ]; }
free_port() {
    local p
    for p in $(shuf -i 20000-60000 -n 100); do
        port_taken "$p" || { echo "$p"; return; }
    done
    bench_fail "no free UDP port found"
}
port_taken 9000 && bench_fail "127.0.0.1:9000 is taken; the uploader sends only there"

bench_build "$build" uploader receiver lockstep
bin=$build/bin

mkdir -p "$work/src"
src=$work/src/test.avi
bench_random_file "$src" $((mib * 1048576))
bench_scratch "$work"
# tftpd-hpa drops to its --user before it writes.
chmod 777 "$tmp"

tftp_port=$(free_port)
ll_port=$(free_port)
mkdir -m 777 "$tmp/tftp-root"
timeout 3600 in.tftpd --foreground --listen --address "127.0.0.1:$tftp_port" --create --secure \
    --user "$(id -un)" --permissive "$tmp/tftp-root" 2>"$tmp/tftpd.log" &
bench_pids+=($!)
# in.tftpd says nothing when it is ready: its socket is looked for.
for _ in $(seq 100); do port_taken "$tftp_port" && break; sleep 0.05; done
port_taken "$tftp_port" || { echo "$me: in.tftpd did not start" >&2; cat "$tmp/tftpd.log" >&2; exit 1; }

runs=$work/runs.tsv
printf 'kind\tround\twall_ns\n' >"$runs"

run_tftp() {  # round
    rm -f "$tmp/tftp-root/test.avi"
    local t0 t1
    t0=$(now_ns)
    timeout 120 atftp --option "blksize 4096" --put --local-file "$src" --remote-file test.avi \
        127.0.0.1 "$tftp_port" >"$tmp/atftp.out" 2>&1 ||
        { echo "$me: atftp failed:" >&2; cat "$tmp/atftp.out" >&2; exit 1; }
    t1=$(now_ns)
    bench_check_copy "$src" "$tmp/tftp-root/test.avi" "TFTP stored a different file"
    printf 'tftp\t%s\t%s\n' "$1" $((t1 - t0)) >>"$runs"
}

run_upload() {  # round
    rm -rf "$tmp/store"
    bench_start receiver "$bin/receiver" --port 9000 --dir "$tmp/store" --quiet
    local t0 t1
    t0=$(now_ns)
    (cd "$work/src" && timeout 120 "$bin/uploader" >"$tmp/c.out") ||
        { echo "$me: the upload failed" >&2; tail -3 "$tmp/c.out" >&2; exit 1; }
    t1=$(now_ns)
    bench_stop "$bench_pid"
    bench_check_copy "$src" "$tmp/store/127.0.0.1/test.avi" "the receiver stored a different file"
    printf 'upload\t%s\t%s\n' "$1" $((t1 - t0)) >>"$runs"
}

run_limit() {  # kind round
    local t0 t1 spin=()
    [ "$1" = polling ] && spin=(--spin-us 50)
    t0=$(now_ns)
    timeout 120 "$bin/lockstep" pingpong $((mib * 1048576)) --port "$ll_port" "${spin[@]}" >/dev/null
    t1=$(now_ns)
    printf '%s\t%s\t%s\n' "$1" "$2" $((t1 - t0)) >>"$runs"
}

for round in $(seq 1 "$rounds"); do
    run_tftp "$round"
    run_upload "$round"
    run_limit pingpong "$round"
    run_limit polling "$round"
done

awk -F'\t' -v mib="$mib" -v rounds="$rounds" -v up="$(uptime)" "$bench_awk_stats"'
NR == 1 { next }
{ s = $3 / 1e9; add($1, s); secs[$1, $2] = s }
END {
    printf "Host loopback, %d MiB, %d rounds; uptime at the end:%s\n\n", mib, rounds, up
    print "| run | seconds median | MiB/s median |"
    print "|---|---|---|"
    n = split("tftp upload pingpong polling", k, " ")
    names["tftp"] = "TFTP, atftp -> tftpd-hpa, blksize 4096"; names["upload"] = "uploader + receiver"
    names["pingpong"] = "limit: ping-pong"; names["polling"] = "limit: ping-pong, 50 us poll"
    for (i = 1; i <= n; i++) { m = median(vals[k[i]]); printf "| %s | %.3f | %.1f |\n", names[k[i]], m, mib / m }
    print ""
    print "| ratio, same round | median |"
    print "|---|---|"
    for (i = 1; i <= n; i++) {
        if (k[i] == "upload") continue
        r = ""
        for (round = 1; round <= rounds; round++) r = push(r, secs[k[i], round] / secs["upload", round])
        printf "| upload / %s (speed) | %.2f |\n", names[k[i]], median(r)
    }
}' "$runs" | tee "$build/tftp-results.md"
