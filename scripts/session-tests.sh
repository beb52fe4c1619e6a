#!/usr/bin/env bash
# Runs the tests that need a desktop session's services against real ones:
# a private D-Bus session bus with an unlocked gnome-keyring Secret Service,
# in a throw-away HOME and XDG_RUNTIME_DIR, so nothing of the user's own
# keychain is read or written. Usage: scripts/session-tests.sh BUILD_DIR
set -euo pipefail

build="${1:?usage: session-tests.sh BUILD_DIR}"

if [ -z "${KELVRO_IN_SESSION:-}" ]; then
  exec env KELVRO_IN_SESSION=1 dbus-run-session -- bash "$0" "$@"
fi

home="$(mktemp -d "${TMPDIR:-/tmp}/kelvro-home.XXXXXX")"
runtime="$(mktemp -d "${TMPDIR:-/tmp}/kelvro-run.XXXXXX")"
chmod 0700 "$runtime"
keyring_pid=""
cleanup() {
  [ -n "$keyring_pid" ] && kill "$keyring_pid" 2>/dev/null || true
  rm -rf "$home" "$runtime"
}
trap cleanup EXIT
export HOME="$home" XDG_RUNTIME_DIR="$runtime" NO_AT_BRIDGE=1

# The daemon forks and prints its environment; its pid is among it.
eval "$(echo -n kelvro-ci | gnome-keyring-daemon --unlock --components=secrets)"
keyring_pid="${GNOME_KEYRING_PID:-}"

# The notifier's tests run a stand-in notification daemon written for the
# system interpreter's D-Bus bindings (python3-dbus, python3-gi).
if ! /usr/bin/python3 -c 'import dbus, dbus.mainloop.glib, gi.repository.GLib' 2>/dev/null; then
  echo "session-tests.sh: /usr/bin/python3 lacks python3-dbus or python3-gi" >&2
  exit 1
fi

# A keychain (or a D-Bus binding) that is not there must fail these tests,
# not skip them.
export KELVRO_REQUIRE_SECRET_SERVICE=1
# Among them the fault soak of the whole application (tests/soak, about two
# minutes): it needs the keychain of this session like the others.
ctest --test-dir "$build" -L session --output-on-failure --timeout 300
