#!/usr/bin/env bash
# Uploads over an emulated link: the relay delays every datagram 1 ms each
# way (2 ms round trip) and loses 0%, 1% or 5% of them each way, seeded.
# The client whose wait follows the link runs against the build that waits
# a fixed second for every reply (UPLOAD_FIXED_WAIT), in alternating rounds
# (each round: every loss rate, both clients, the same relay seed for
# both); every stored file is compared with the original. A last set of
# rounds uploads on plain loopback, no relay, to show that the adaptive
# wait costs nothing there.
#
#   bench/link.sh [--quick] [--rounds N]
#
# The adaptive client sends a 4 MiB file; the fixed one a 1 MiB file, since
# at 5% loss it spends about a second on every tenth chunk. Prints a table
# (also left in build-link/link-results.md) and keeps every run's figures
# in build-link/run/link-runs.tsv.
#
# --quick: one round, for a smoke run.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

build=${BENCH_LINK_BUILD_DIR:-$root/build-link}
fixed_build=$build-fixed
work=$build/run

rounds=5
adaptive_mib=4
fixed_mib=1
loop_mib=64
inside=0
quick=0
while [ $# -gt 0 ]; do
    case $1 in
    --quick) quick=1; rounds=1 ;;
    --rounds) rounds=$2; shift ;;
    --inside) inside=1 ;;
    -h|--help) bench_help ;;
    *) bench_unknown_argument "$1" ;;
    esac
    shift
done
bench_check_rounds "$rounds"
mib=1048576

# --- outside the namespace: build, files --------------------------------------
if [ "$inside" = 0 ]; then
    bench_require unshare:util-linux ip:iproute2 cmp:diffutils
    bench_build "$build" uploader receiver relay
    bench_build "$fixed_build" -DUPLOAD_FIXED_WAIT=ON uploader

    mkdir -p "$work"
    for size in "$adaptive_mib" "$fixed_mib" "$loop_mib"; do
        mkdir -p "$work/src-$size"
        bench_random_file "$work/src-$size/test.avi" $((size * mib))
    done
    args=(--rounds "$rounds")
    [ "$quick" = 1 ] && args+=(--quick)
    bench_enter_namespace "${args[@]}"
fi

# --- inside the private namespace --------------------------------------------
bench_inside "$work"
runs=$work/link-runs.tsv

# One upload: client (adaptive|fixed), loss percent (or "loopback"), round.
run_one() {
    local client=$1 loss=$2 round=$3 bin size port=9001 store=$tmp/store t0 t1 rc=0 rx relay=
    if [ "$client" = adaptive ]; then bin=$build/bin/uploader; size=$adaptive_mib; else bin=$fixed_build/bin/uploader; size=$fixed_mib; fi
    [ "$loss" = loopback ] && { port=9000; size=$loop_mib; }
    rm -rf "$store"
    bench_start receiver "$build/bin/receiver" --port "$port" --dir "$store" --quiet
    rx=$bench_pid
    if [ "$loss" != loopback ]; then
        bench_start relay "$build/bin/relay" --seed $((round * 100 + loss)) --max-seconds 900 \
            --both "drop=$loss%,delay=100%:1"
        relay=$bench_pid
    fi
    t0=$(now_ns)
    (cd "$work/src-$size" && "$bin" >"$tmp/c.out") || rc=$?
    t1=$(now_ns)
    [ -n "$relay" ] && bench_stop "$relay"
    bench_stop "$rx"
    if [ "$rc" != 0 ] || ! grep -q '파일 전송 완료' "$tmp/c.out"; then
        echo "$me: $client upload at $loss failed (status $rc):" >&2
        tail -3 "$tmp/c.out" >&2
        exit 1
    fi
    bench_check_copy "$work/src-$size/test.avi" "$store/127.0.0.1/test.avi" "stored file differs ($client, $loss)"
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$client" "$loss" "$round" "$size" $((t1 - t0)) \
        "$(grep -c 'timed out' "$tmp/c.out" || true)" >>"$runs"
}

printf 'client\tloss\tround\tmib\twall_ns\ttimeouts\n' >"$runs"
for round in $(seq 1 "$rounds"); do
    for loss in 0 1 5; do
        # Which client goes first alternates with the round.
        if [ $((round % 2)) = 1 ]; then order="adaptive fixed"; else order="fixed adaptive"; fi
        for client in $order; do run_one "$client" "$loss" "$round"; done
    done
    for client in adaptive fixed; do run_one "$client" loopback "$round"; done
done

awk -F'\t' -v rounds="$rounds" "$bench_awk_stats"'
NR == 1 { next }
{
    mibps = $4 / ($5 / 1e9)
    add($1 SUBSEP $2, mibps); add($1 SUBSEP $2 SUBSEP "to", $6)
    size[$1 SUBSEP $2] = $4
    speed[$1, $2, $3] = mibps
}
END {
    printf "Rounds: %d. Link: 1 ms delay each way; loss each way as given.\n\n", rounds
    print "| link | client | file | MiB/s median | MiB/s min-max | time-outs per run, median | of lossless, same round (median, min-max) |"
    print "|---|---|---|---|---|---|---|"
    nl = split("0 1 5 loopback", losses, " ")
    split("adaptive fixed", clients, " ")
    names["adaptive"] = "adaptive wait"; names["fixed"] = "fixed 1 s wait"
    for (c = 1; c <= 2; c++) for (l = 1; l <= nl; l++) {
        k = clients[c] SUBSEP losses[l]
        if (!(k in vals)) continue
        link = losses[l] == "loopback" ? "loopback, no relay" : losses[l] "% loss"
        ratio = "-"
        if (losses[l] != "0" && losses[l] != "loopback") {
            r = ""
            for (round = 1; round <= rounds; round++) r = push(r, speed[clients[c], losses[l], round] / speed[clients[c], "0", round])
            ratio = sprintf("%.2f, %.2f-%.2f", median(r), lo(r), hi(r))
        }
        printf "| %s | %s | %d MiB | %.2f | %.2f-%.2f | %s | %s |\n", link, names[clients[c]], size[k], median(vals[k]), lo(vals[k]), hi(vals[k]), median(vals[k SUBSEP "to"]), ratio
    }
    r = ""
    for (round = 1; round <= rounds; round++) r = push(r, speed["adaptive", "loopback", round] / speed["fixed", "loopback", round])
    printf "\nLoopback, adaptive over fixed, same round: median %.2f, min-max %.2f-%.2f.\n", median(r), lo(r), hi(r)
    print "MiB/s: the file size over the wall time of the client process. Every stored file was compared with the original."
}' "$runs" | tee "$build/link-results.md"
