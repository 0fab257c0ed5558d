#!/usr/bin/env bash
# Builds the fuzz targets with clang (in a build folder of their own) and
# runs each for a bounded time, all at once. Fails when a target finds a
# crash or a sanitizer report; the input that did it is kept in
# BUILD/fuzz-work/TARGET/artifacts/.
# Usage: fuzz/run.sh [seconds-per-target] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
dir=${2:-build-fuzz}
targets=(classify_reply receiver_datagram)

CC=clang CXX=clang++ cmake -S . -B "$dir" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"$(nproc)" --target fuzzers

pids=()
for t in "${targets[@]}"; do
  work="$dir/fuzz-work/$t"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  # New inputs go to the work folder; the seed corpus in the tree is only read.
  "$dir/bin/${t}_fuzz" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "$work/corpus" "fuzz/corpus/$t" >"$work/log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  work="$dir/fuzz-work/$t"
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' || echo '?')
    cov=$(grep -o 'cov: [0-9]*' "$work/log" | tail -1 || true)
    echo "fuzz $t: no crash in ${secs} s, $runs inputs, ${cov:-cov: ?}"
  else
    failed=1
    echo "fuzz $t: FAILED, log tail follows; inputs kept in $work/artifacts/"
    tail -n 40 "$work/log"
  fi
done
exit $failed
