#!/usr/bin/env bash
# Checks the installed systemd unit with systemd's own analyser, which works
# without systemd running.
# Usage: unit_test.sh verify|security UNIT-FILE DESTDIR TEST-NAME
#   verify    the unit parses and its command exists: the program's path
#             is taken inside DESTDIR, and manual pages are not looked up,
#             since neither is installed on this machine
#   security  systemd-analyze rates its exposure at most 2.5
set -euo pipefail
check=$1 unit=$2 dest=$3 name=$4
if ! command -v systemd-analyze >/dev/null; then
    # Told the way the gtest suites tell it, so scripts/test.sh lists why.
    printf '%s: Skipped\n%s\n[  SKIPPED ] %s (0 ms)\n' "$0" \
        "systemd-analyze is not installed (apt-get install systemd); unit check skipped" "$name"
    exit 0
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
case $check in
verify)
    copy=$scratch/$(basename "$unit")
    sed -E "s#^ExecStart=(/[^ ]*)#ExecStart=$dest\\1#" "$unit" > "$copy"
    out=$(systemd-analyze verify --man=no "$copy" 2>&1) || { echo "$out"; exit 1; }
    if [ -n "$out" ]; then
        echo "$out"
        exit 1
    fi
    echo "systemd-analyze verify: clean"
    ;;
security)
    # --threshold takes tenths: 25 is an exposure of 2.5.
    systemd-analyze security --offline=yes --threshold=25 "$unit" | tail -n 1
    ;;
*)
    echo "unknown check $check" >&2
    exit 2
    ;;
esac
