#!/bin/sh
# Builds the Debian package of a build into a folder of its own (so that it shares no file with other
# tests writing into the build) and has lintian judge it: any error fails.
# Usage: deb_lint_test.sh <build dir>
set -eu
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
if ! cpack -G DEB -B "$out" --config "$build/CPackConfig.cmake" >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log" >&2
  exit 1
fi
deb=$(echo "$out"/*.deb)
# dpkg-shlibdeps named the shared libraries, libc among them, and the relay's unit is in the package.
dpkg-deb -f "$deb" Depends >"$out/depends"
grep -q 'libc6 (>=' "$out/depends"
dpkg-deb -c "$deb" >"$out/contents"
grep -q '/lib/systemd/system/quorvel-relay.service$' "$out/contents"
lintian --fail-on error --tag-display-limit 0 "$deb"
echo "packaged and accepted by lintian"
