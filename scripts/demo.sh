#!/usr/bin/env bash
# The main demonstration: builds the programs, starts the receiver on a
# loopback of its own, uploads a test.avi, breaks one upload off part-way,
# resumes it, and shows that the stored file equals the original.
#
# Usage: scripts/demo.sh
#   DEMO_MIB=N        size of the test file in MiB (default 16)
#   BUILD_DIR=DIR     build folder (default build)
#   DEMO_KEEP=1       keep the temporary folders for a look afterwards
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$self")/.."

build_dir=${BUILD_DIR:-build}
mib=${DEMO_MIB:-16}
say() { printf '\n== %s\n' "$*"; }

# Outside the namespace: build, then run the rest again inside one.
if [[ -z "${DEMO_STAGE:-}" ]]; then
    # The build's own output is held back (its errors still show); a first
    # build is quiet for a minute or two, so say what is going on.
    say "building the programs into $build_dir (a first build takes a minute or two)"
    cmake -S . -B "$build_dir" >/dev/null
    cmake --build "$build_dir" -j"$(nproc)" >/dev/null
    echo "built: $build_dir/bin/receiver and $build_dir/bin/uploader"
    if unshare --net --map-root-user true 2>/dev/null; then
        DEMO_STAGE=netns exec unshare --net --map-root-user "$self" "$@"
    fi
    echo "note: no private network namespace can be made here; using the host's loopback," \
         "so 127.0.0.1:9000 must be free"
    DEMO_STAGE=host
fi
if [[ "$DEMO_STAGE" == netns ]]; then
    ip link set lo up
    echo "running in a private network namespace: 127.0.0.1:9000 is this demo's alone"
fi

bin=$PWD/$build_dir/bin
work=$(mktemp -d "${TMPDIR:-/tmp}/upload-demo-XXXXXX")
store=$work/receiver/uploads
client_dir=$work/client
receiver_log=$work/receiver/log
mkdir -p "$work/receiver" "$client_dir"
receiver_pid=
client_pid=

cleanup() {
    if [[ -n "$client_pid" ]] && kill -0 "$client_pid" 2>/dev/null; then kill -KILL "$client_pid"; fi
    if [[ -n "$receiver_pid" ]] && kill -0 "$receiver_pid" 2>/dev/null; then
        kill -TERM "$receiver_pid"
        wait "$receiver_pid" || true
    fi
    if [[ "${DEMO_KEEP:-}" == 1 ]]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# Polls, at most `tries` times 10 ms apart, until the command succeeds.
wait_until() {
    local tries=$1
    shift
    for ((i = 0; i < tries; i++)); do
        if "$@"; then return 0; fi
        sleep 0.01
    done
    return 1
}
file_size() { stat -c %s "$1" 2>/dev/null || echo 0; }
has_grown() { (($(file_size "$1") >= $2)); }

say "starting the receiver: $bin/receiver --dir $store"
"$bin/receiver" --dir "$store" 2>"$receiver_log" &
receiver_pid=$!
if ! wait_until 1000 grep -q "listening on" "$receiver_log"; then
    echo "the receiver did not start:"
    cat "$receiver_log"
    exit 1
fi
cat "$receiver_log"

size=$((mib * 1024 * 1024))
head -c "$size" /dev/urandom >"$client_dir/test.avi"
say "created $client_dir/test.avi: $size random bytes"

# The first run is killed once a quarter of the file is on the receiver's
# disk. Uploads are kept per client machine (its address, here 127.0.0.1);
# the partial lives under .partial, keyed by machine and file size.
partial=$store/.partial/127.0.0.1/$size/test.avi
stored=$store/127.0.0.1/test.avi
say "first run of the uploader, killed once the receiver holds a quarter of the file"
(cd "$client_dir" && exec "$bin/uploader") >"$work/run1.out" &
client_pid=$!
if ! wait_until 3000 has_grown "$partial" $((size / 4)); then
    echo "the partial did not grow; uploader output:"
    cat "$work/run1.out"
    exit 1
fi
kill -KILL "$client_pid"
wait "$client_pid" 2>/dev/null || true
client_pid_shown=$client_pid
client_pid=
if [[ -e "$stored" ]]; then
    echo "the upload finished before it could be interrupted; try a larger DEMO_MIB"
    exit 1
fi
interrupted_at=$(file_size "$partial")
echo "killed uploader $client_pid_shown; the receiver keeps $interrupted_at of $size bytes in"
echo "  $partial"

say "second run of the uploader: it resumes"
(cd "$client_dir" && exec "$bin/uploader") >"$work/run2.out"
head -n 2 "$work/run2.out"
echo "..."
tail -n 3 "$work/run2.out"

say "a third run: the receiver holds the whole file"
status=0
(cd "$client_dir" && exec "$bin/uploader") || status=$?
echo "(exit status $status)"

say "comparing"
cmp "$client_dir/test.avi" "$stored"
echo "cmp: $stored equals the original, byte for byte"

kill -TERM "$receiver_pid"
wait "$receiver_pid"
receiver_pid=
say "receiver log"
cat "$receiver_log"

held_at=$(grep -o 'size '"$size"' at [0-9]*' "$receiver_log" | tail -n 1 | awk '{print $4}')
# The receiver asks for the last chunk it holds again, to compare it.
resumed_at=$((held_at > 4096 ? held_at - 4096 : 0))
say "summary"
echo "file:         $size bytes"
echo "interrupted:  the first run was killed with $interrupted_at bytes stored"
echo "resumed:      the second run found $held_at bytes held, went on from byte $resumed_at"
echo "              (one chunk back, compared with the bytes held) and completed"
echo "stored file:  $stored, identical to the original"
