#!/usr/bin/env bash
# Checks the installed systemd unit with systemd's own analyser, which works
# without systemd running.
# Usage: unit_test.sh verify|security UNIT-FILE DESTDIR
#   verify    the unit parses and its command exists: the program's path
#             is taken inside DESTDIR, and manual pages are not looked up,
#             since neither is installed on this machine
#   security  systemd-analyze rates its exposure at most 2.5
set -euo pipefail
check=$1 unit=$2 dest=$3
if ! command -v systemd-analyze >/dev/null; then
    echo "SKIPPED: systemd-analyze is not installed (apt-get install systemd)"
    exit 0
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
case $check in
verify)
    name=$(basename "$unit")
    sed -E "s#^ExecStart=(/[^ ]*)#ExecStart=$dest\\1#" "$unit" > "$scratch/$name"
    out=$(systemd-analyze verify --man=no "$scratch/$name" 2>&1) || { echo "$out"; exit 1; }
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
