#!/usr/bin/env bash
# Copies the figures of the last reliability run (BUILD/reliability-report.md,
# written by scripts/test.sh) into docs/testing.md, between its
# reliability-report markers, so the text shows what a run measured rather
# than what someone typed. Usage: scripts/update-reliability.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
report=${1:-build}/reliability-report.md
doc=docs/testing.md
begin='<!-- reliability-report: begin (written by scripts/update-reliability.sh) -->'
end='<!-- reliability-report: end -->'
if [ ! -s "$report" ]; then
    echo "update-reliability.sh: no $report; run scripts/test.sh first" >&2
    exit 1
fi
if ! grep -qxF -- "$begin" "$doc" || ! grep -qxF -- "$end" "$doc"; then
    echo "update-reliability.sh: $doc lacks the reliability-report markers" >&2
    exit 1
fi
awk -v begin="$begin" -v end="$end" -v report="$report" '
    $0 == begin {
        print; print ""
        while ((getline line < report) > 0) print line
        print ""
        skip = 1; next
    }
    $0 == end { skip = 0 }
    !skip { print }
' "$doc" >"$doc.new"
mv "$doc.new" "$doc"
echo "$doc: reliability table from $report"
