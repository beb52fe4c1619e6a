#!/usr/bin/env bash
# Runs the desktop tests (ctest label "desktop": the window, its page, the
# tray and the application started hidden) in a private session: a D-Bus session bus of their own and a
# virtual X display inside it, a throw-away HOME and XDG_RUNTIME_DIR, so no
# window or tray item reaches the user's own desktop.
# Usage: scripts/desktop-tests.sh BUILD_DIR
set -euo pipefail

build="${1:?usage: desktop-tests.sh BUILD_DIR}"

# The bus outside, the display inside: the tests' bus then knows the
# display the programs open.
if [ -z "${KELVRO_DESKTOP_SESSION:-}" ]; then
  exec env KELVRO_DESKTOP_SESSION=1 dbus-run-session -- \
    xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$@"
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

# The application started hidden keeps its key in the session keychain: an
# unlocked gnome-keyring of this session only. The stand-in notification
# daemon needs the system interpreter's D-Bus bindings.
eval "$(echo -n kelvro-ci | gnome-keyring-daemon --unlock --components=secrets)"
keyring_pid="${GNOME_KEYRING_PID:-}"
if ! /usr/bin/python3 -c 'import dbus, dbus.mainloop.glib, gi.repository.GLib' 2>/dev/null; then
  echo "desktop-tests.sh: /usr/bin/python3 lacks python3-dbus or python3-gi" >&2
  exit 1
fi

# A display or bus that is not there must fail these tests, not skip them.
export KELVRO_REQUIRE_DESKTOP=1
ctest --test-dir "$build" -L desktop --output-on-failure --timeout 300
