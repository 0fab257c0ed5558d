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
# /usr/bin/time. Prints the medians (also left in build-bench/wait-results.md).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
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
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) echo "bench/wait.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
bin=$build/bin
src=$work/src/test.avi

if [ "$inside" = 0 ]; then
    missing=()
    packages=()
    [ -x /usr/bin/time ] || { missing+=(/usr/bin/time); packages+=(time); }
    for tool in unshare:util-linux ip:iproute2 cmp:diffutils; do
        command -v "${tool%%:*}" >/dev/null || { missing+=("${tool%%:*}"); packages+=("${tool#*:}"); }
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "bench/wait.sh: missing ${missing[*]}; install with: apt-get install ${packages[*]}" >&2
        exit 1
    fi
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPLOAD_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target uploader receiver relay >/dev/null
    mkdir -p "$work/src"
    if [ ! -f "$src" ] || [ "$(stat -c %s "$src")" != $((mib * 1048576)) ]; then
        head -c $((mib * 1048576)) /dev/urandom >"$src.tmp" && mv "$src.tmp" "$src"
    fi
    exec unshare --net --map-root-user "$0" --inside --rounds "$rounds" --mib "$mib" --delay-ms "$delay"
fi

ip link set lo up
tmp=$(mktemp -d "$work/tmp.XXXXXX")
rx_pid=
relay_pid=
cleanup() {
    [ -n "$relay_pid" ] && kill -TERM "$relay_pid" 2>/dev/null
    [ -n "$rx_pid" ] && kill -TERM "$rx_pid" 2>/dev/null
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

cpu_seconds() {  # /usr/bin/time -v report
    awk -F': ' '/User time \(seconds\)|System time \(seconds\)/ { s += $NF } END { printf "%.4f", s }' "$1"
}
wait_for_line() {  # file text
    for _ in $(seq 200); do grep -q "$2" "$1" && return; sleep 0.02; done
    echo "bench/wait.sh: no \"$2\" in $1:" >&2; cat "$1" >&2; exit 1
}

runs=$work/runs.tsv
printf 'round\twall_ns\tcpu_client\tcpu_receiver\n' >"$runs"
timeout 600 "$bin/relay" --listen 127.0.0.1:9000 --target 127.0.0.1:9001 --both "delay=100%:$delay" \
    --max-seconds 600 2>"$tmp/relay.log" </dev/null >/dev/null &
relay_pid=$!
wait_for_line "$tmp/relay.log" "relay listening"
for round in $(seq 1 "$rounds"); do
    rm -rf "$tmp/store"
    # /usr/bin/time passes no signal on: the receiver's own pid is stopped.
    /usr/bin/time -v -o "$tmp/rx.time" sh -c 'echo $$ >"$0"; exec "$@"' "$tmp/rx.pid" \
        "$bin/receiver" --port 9001 --dir "$tmp/store" --quiet 2>"$tmp/rx.log" </dev/null >/dev/null &
    rx_wrapper=$!
    wait_for_line "$tmp/rx.log" "listening on"
    rx_pid=$(cat "$tmp/rx.pid")
    t0=$(date +%s%N)
    (cd "$work/src" && /usr/bin/time -v -o "$tmp/c.time" timeout 300 "$bin/uploader" >"$tmp/c.out") ||
        { echo "bench/wait.sh: the upload failed" >&2; tail -3 "$tmp/c.out" >&2; exit 1; }
    t1=$(date +%s%N)
    kill -TERM "$rx_pid"; wait "$rx_wrapper" || true; rx_pid=
    cmp -s "$src" "$tmp/store/127.0.0.1/test.avi" || { echo "bench/wait.sh: the stored file differs" >&2; exit 1; }
    printf '%s\t%s\t%s\t%s\n' "$round" $((t1 - t0)) "$(cpu_seconds "$tmp/c.time")" "$(cpu_seconds "$tmp/rx.time")" >>"$runs"
done

awk -F'\t' -v mib="$mib" -v rounds="$rounds" -v delay="$delay" -v up="$(uptime)" '
function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function add(k, v) { vals[k] = (k in vals) ? vals[k] " " v : v }
NR == 1 { next }
{ add("wall", $2 / 1e9); add("c", $3); add("r", $4) }
END {
    gib = mib / 1024
    chunks = mib * 256
    w = median(vals["wall"])
    printf "Link: relay delaying each datagram %s ms each way; %d MiB, %d rounds; uptime at the end:%s\n\n", delay, mib, rounds, up
    print "| MiB/s median | us per round trip | CPU s/GiB uploader | CPU s/GiB receiver |"
    print "|---|---|---|---|"
    printf "| %.1f | %.0f | %.2f | %.2f |\n", mib / w, w / chunks * 1e6, median(vals["c"]) / gib, median(vals["r"]) / gib
}' "$runs" | tee "$build/wait-results.md"
