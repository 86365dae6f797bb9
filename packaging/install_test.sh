#!/bin/sh
# Installs the build into a temporary prefix and checks what lands there.
# Usage: install_test.sh <build dir>
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/quorvel"
entry="$prefix/share/applications/quorvel.desktop"
desktop-file-validate "$entry"
grep -qx 'Exec=quorvel %u' "$entry"
grep -qx 'MimeType=x-scheme-handler/quorvel;' "$entry"
for size in 32x32 128x128 256x256; do
  test -s "$prefix/share/icons/hicolor/$size/apps/quorvel.png"
done
echo "installed and valid"
