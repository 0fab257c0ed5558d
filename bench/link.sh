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

root=$(cd "$(dirname "$0")/.." && pwd)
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
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) echo "bench/link.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
if ! [ "$rounds" -ge 1 ] 2>/dev/null; then
    echo "bench/link.sh: --rounds wants a count of at least 1" >&2
    exit 2
fi
mib=1048576

# --- outside the namespace: build, files --------------------------------------
if [ "$inside" = 0 ]; then
    for tool in unshare ip cmp; do
        command -v "$tool" >/dev/null || { echo "bench/link.sh: $tool is missing" >&2; exit 1; }
    done
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPLOAD_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target uploader receiver relay >/dev/null
    cmake -S "$root" -B "$fixed_build" -DCMAKE_BUILD_TYPE=Release -DUPLOAD_TESTS=OFF -DUPLOAD_FIXED_WAIT=ON >/dev/null
    cmake --build "$fixed_build" -j"$(nproc)" --target uploader >/dev/null

    mkdir -p "$work"
    for size in "$adaptive_mib" "$fixed_mib" "$loop_mib"; do
        mkdir -p "$work/src-$size"
        f=$work/src-$size/test.avi
        if [ ! -f "$f" ] || [ "$(stat -c %s "$f")" != $((size * mib)) ]; then
            head -c $((size * mib)) /dev/urandom >"$f.tmp" && mv "$f.tmp" "$f"
        fi
    done
    args=(--inside --rounds "$rounds")
    [ "$quick" = 1 ] && args+=(--quick)
    exec unshare --net --map-root-user "$0" "${args[@]}"
fi

# --- inside the private namespace --------------------------------------------
ip link set lo up
tmp=$(mktemp -d "$work/tmp.XXXXXX")
runs=$work/link-runs.tsv
bg_pids=()
cleanup() {
    for p in "${bg_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT

now_ns() { date +%s%N; }

# Starts a program in the background with its standard error in $tmp/$1.log
# and waits for a line containing "listening on". Its pid is bg_pid.
start_bg() {  # name program args...
    local name=$1 line=
    shift
    rm -f "$tmp/$name.fifo"
    mkfifo "$tmp/$name.fifo"
    "$@" 2>"$tmp/$name.fifo" &
    bg_pid=$!
    bg_pids+=("$bg_pid")
    exec 5<"$tmp/$name.fifo"
    while :; do
        if ! read -r -t 10 line <&5; then
            echo "bench/link.sh: $name did not start" >&2
            exit 1
        fi
        [[ $line == *"listening on"* ]] && break
    done
    cat <&5 >"$tmp/$name.log" &
    exec 5<&-
    rm -f "$tmp/$name.fifo"
}

stop_bg() {  # pid
    kill -TERM "$1"
    wait "$1" || true
}

# One upload: client (adaptive|fixed), loss percent (or "loopback"), round.
run_one() {
    local client=$1 loss=$2 round=$3 bin size port=9001 store=$tmp/store t0 t1 rc=0 rx relay=
    if [ "$client" = adaptive ]; then bin=$build/bin/uploader; size=$adaptive_mib; else bin=$fixed_build/bin/uploader; size=$fixed_mib; fi
    [ "$loss" = loopback ] && { port=9000; size=$loop_mib; }
    rm -rf "$store"
    start_bg receiver "$build/bin/receiver" --port "$port" --dir "$store" --quiet
    rx=$bg_pid
    if [ "$loss" != loopback ]; then
        start_bg relay "$build/bin/relay" --seed $((round * 100 + loss)) --max-seconds 900 \
            --both "drop=$loss%,delay=100%:1"
        relay=$bg_pid
    fi
    t0=$(now_ns)
    (cd "$work/src-$size" && "$bin" >"$tmp/c.out") || rc=$?
    t1=$(now_ns)
    [ -n "$relay" ] && stop_bg "$relay"
    stop_bg "$rx"
    bg_pids=()
    if [ "$rc" != 0 ] || ! grep -q '파일 전송 완료' "$tmp/c.out"; then
        echo "bench/link.sh: $client upload at $loss failed (status $rc):" >&2
        tail -3 "$tmp/c.out" >&2
        exit 1
    fi
    cmp -s "$work/src-$size/test.avi" "$store/127.0.0.1/test.avi" || { echo "bench/link.sh: stored file differs ($client, $loss)" >&2; exit 1; }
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

awk -F'\t' -v rounds="$rounds" '
function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function lo(list,    n, a, i, m) { n = split(list, a, " "); m = a[1]; for (i = 2; i <= n; i++) if (a[i] < m) m = a[i]; return m }
function hi(list,    n, a, i, m) { n = split(list, a, " "); m = a[1]; for (i = 2; i <= n; i++) if (a[i] > m) m = a[i]; return m }
function add(k, v) { vals[k] = (k in vals) ? vals[k] " " v : v }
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
            for (round = 1; round <= rounds; round++) r = r (r == "" ? "" : " ") speed[clients[c], losses[l], round] / speed[clients[c], "0", round]
            ratio = sprintf("%.2f, %.2f-%.2f", median(r), lo(r), hi(r))
        }
        printf "| %s | %s | %d MiB | %.2f | %.2f-%.2f | %s | %s |\n", link, names[clients[c]], size[k], median(vals[k]), lo(vals[k]), hi(vals[k]), median(vals[k SUBSEP "to"]), ratio
    }
    r = ""
    for (round = 1; round <= rounds; round++) r = r (r == "" ? "" : " ") speed["adaptive", "loopback", round] / speed["fixed", "loopback", round]
    printf "\nLoopback, adaptive over fixed, same round: median %.2f, min-max %.2f-%.2f.\n", median(r), lo(r), hi(r)
    print "MiB/s: the file size over the wall time of the client process. Every stored file was compared with the original."
}' "$runs" | tee "$build/link-results.md"
