#!/usr/bin/env bash
# Copies the figures of the last reliability run (BUILD/reliability-report.md,
# written by scripts/test.sh) into README.md, between its reliability-report
# markers, so the README shows what a run measured rather than what someone
# typed. Usage: scripts/update-readme.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
report=${1:-build}/reliability-report.md
begin='<!-- reliability-report: begin (written by scripts/update-readme.sh) -->'
end='<!-- reliability-report: end -->'
if [ ! -s "$report" ]; then
    echo "update-readme.sh: no $report; run scripts/test.sh first" >&2
    exit 1
fi
if ! grep -qxF -- "$begin" README.md || ! grep -qxF -- "$end" README.md; then
    echo "update-readme.sh: README.md lacks the reliability-report markers" >&2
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
' README.md >README.md.new
mv README.md.new README.md
echo "README.md: reliability table from $report"
