#!/bin/sh
# Installs the build into a temporary prefix and checks what lands there; then runs the relay's
# service command line by hand, as systemd would (there may be no systemd to run it).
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

test -x "$prefix/bin/quorvel-relay"
# systemd reads no unit under a prefix such as ~/.local: the relay's unit and its environment file are
# left out there, and installed for /usr (here into a DESTDIR, as the Debian package does it).
test ! -e "$prefix/lib/systemd" && test ! -e "$prefix/etc"
root="$prefix/root"
DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null
unit="$root/usr/lib/systemd/system/quorvel-relay.service"
defaults="$root/etc/default/quorvel-relay"
test -s "$defaults"
grep -qx "EnvironmentFile=/etc/default/quorvel-relay" "$unit"
grep -q "^ExecStart=/usr/bin/quorvel-relay --listen " "$unit"
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit"
grep -qx 'RestartPreventExitStatus=2' "$unit"
if command -v systemd-analyze >/dev/null; then
  # verified with its paths pointing into the DESTDIR, where the program, the environment file and the
  # manual page that it names are
  sed "s|=/usr/bin/|=$root/usr/bin/|; s|=/etc/default/|=$root/etc/default/|" "$unit" >"$prefix/quorvel-relay.service"
  MANPATH="$root/usr/share/man" systemd-analyze verify "$prefix/quorvel-relay.service"
fi
# The service's command with the defaults' values (an empty ${VAR} stays one empty argument, as
# systemd passes it), on a free port and a temporary state file; SIGTERM must end it cleanly.
(
  set -a
  . "$defaults"
  set +a
  QUORVEL_RELAY_LISTEN=127.0.0.1:0
  command=$(sed -n 's/^ExecStart=//p' "$unit" | sed 's/\${\([A-Z_]*\)}/"${\1}"/g' |
    sed "s|^/usr/bin/|$root/usr/bin/|; s|/var/lib/quorvel-relay/state.json|$prefix/state.json|")
  eval "set -- $command"
  "$@" 2>"$prefix/relay.log" &
  pid=$!
  for _ in $(seq 50); do
    grep -q ' listening on ' "$prefix/relay.log" && break
    sleep 0.1
  done
  kill -HUP "$pid"  # what ExecReload sends: it serves on
  for _ in $(seq 50); do
    grep -q 'SIGHUP: ' "$prefix/relay.log" && break
    sleep 0.1
  done
  kill -TERM "$pid"
  wait "$pid"
  grep -q '^INFO SIGHUP: no TLS certificate to reload$' "$prefix/relay.log"
  grep -q '^INFO stopped$' "$prefix/relay.log"
)
echo "installed and valid"
