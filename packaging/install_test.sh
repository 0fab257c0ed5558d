#!/usr/bin/env bash
# Installs a build into a scratch DESTDIR and compares what landed with the
# list of files the install rules promise.
# Usage: install_test.sh BUILD-DIR DESTDIR EXPECTED-LIST
set -euo pipefail
build=$1 dest=$2 expected=$3
rm -rf "$dest"
DESTDIR=$dest cmake --install "$build" >/dev/null
echo "installed into $dest:"
(cd "$dest" && find . ! -type d | sed 's/^\.//' | LC_ALL=C sort) | tee "$dest.list"
LC_ALL=C sort "$expected" | diff -u - "$dest.list"
# The programs run from where they landed, under their installed names.
bin=$(grep '/bin/udp-upload-receiver$' "$expected")
"$dest$bin" --version | grep -q '^udp-upload-receiver (udp-upload) '
"$dest$bin" --help | grep -q '^usage: udp-upload-receiver '
