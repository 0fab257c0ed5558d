#!/usr/bin/env bash
# Runs the package's maintainer scripts as dpkg runs them, with systemd
# present (a /run of the test's own) and a systemctl that only records
# what it is asked, and checks those calls: an upgrade restarts a running
# receiver in one step and never stops it, for the service's descriptor
# store keeps the port's sockets only while the service is not stopped;
# only a removal stops it.
# Usage: maintainer_test.sh DEBIAN-DIR TEST-NAME
set -euo pipefail
dir=$1 name=$2
if [ "${MAINTAINER_TEST_PRIVATE_RUN:-}" != 1 ]; then
    if ! unshare -rm true 2>/dev/null; then
        # Told the way the gtest suites tell it, so scripts/test.sh lists why.
        printf '%s: Skipped\n%s\n[  SKIPPED ] %s (0 ms)\n' "$0" \
            "no private mount namespace (unshare -rm); maintainer script test skipped" "$name"
        exit 0
    fi
    exec unshare -rm env MAINTAINER_TEST_PRIVATE_RUN=1 "$0" "$@"
fi
mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/system
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
cat > "$scratch/bin/systemctl" <<'STUB'
#!/bin/sh
echo "systemctl $*" >> "$CALLS"
STUB
chmod +x "$scratch/bin/systemctl"
export CALLS=$scratch/calls PATH=$scratch/bin:$PATH
unit=udp-upload-receiver.service
failed=0
# One call of a script as dpkg makes it, and the systemctl calls it must
# make, one a line.
expect() {
    local want=$1
    shift
    : > "$CALLS"
    "$dir/$1" "${@:2}"
    local got
    got=$(cat "$CALLS")
    if [ "$got" != "$want" ]; then
        printf '%s: asked\n%s\nwhere it should ask\n%s\n' "$*" "$got" "$want"
        failed=1
    fi
}
# An upgrade, in dpkg's order: the old prerm, the old postrm, the new
# postinst; and when the old prerm fails, the new one.
expect "" prerm upgrade 1.1
expect "" prerm failed-upgrade 1.0
expect "systemctl --system daemon-reload" postrm upgrade 1.1
expect "systemctl --system daemon-reload
systemctl try-restart $unit" postinst configure 1.0
# A failed upgrade rolled back leaves the running receiver alone.
expect "" postinst abort-upgrade 1.1
# A first installation starts nothing; a removal stops and disables.
expect "systemctl --system daemon-reload
systemctl try-restart $unit" postinst configure ""
expect "systemctl stop $unit
systemctl disable --quiet $unit" prerm remove
expect "systemctl --system daemon-reload" postrm purge
[ $failed = 0 ] && echo "maintainer scripts: as expected"
exit $failed
