#!/usr/bin/env bash
# Builds everything and runs every test. Usage: scripts/test.sh [build-dir] [extra cmake args...]
# The end-to-end tests give themselves a private network namespace; where the
# machine cannot make one they are reported as skipped. Skipped tests are
# listed at the end with the reason each gave.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" "$@"
cmake --build "$dir" -j"$(nproc)"
status=0
ctest --test-dir "$dir" -j"$(nproc)" --output-on-failure --no-tests=error || status=$?

# ctest tells only that a test was skipped; its reason is the line the test
# printed after "Skipped" in its output, kept in ctest's log.
log=$dir/Testing/Temporary/LastTest.log
if [ -f "$log" ]; then
    awk '
        /^[0-9]+\/[0-9]+ Testing: / { name = $3; reason = ""; grab = 0; skipped = 0; next }
        grab && /^\[  SKIPPED \]/ { grab = 0 }
        grab { reason = reason (reason == "" ? "" : " ") $0; next }
        /: Skipped$/ { grab = 1; next }
        /^\[  SKIPPED \] / && index($0, "] " name " (") { skipped = 1 }
        /^<end of output>$/ && skipped { print (reason == "" ? "no reason given" : reason) "\t" name; skipped = 0 }
    ' "$log" | sort | awk -F '\t' '
        function flush() {
            if (count == 0) return
            if (!said++) print "\nWhy tests were skipped:"
            printf "%d skipped: %s\n", count, last
            for (i = 1; i <= count && i <= 5; i++) printf "    %s\n", names[i]
            if (count > 5) printf "    ... and %d more\n", count - 5
        }
        $1 != last { flush(); last = $1; count = 0 }
        { names[++count] = $2 }
        END { flush() }
    '
fi
exit "$status"
