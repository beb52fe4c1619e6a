#!/usr/bin/env bash
# Runs the desktop tests (ctest label "desktop": the window, its page and
# the tray) in a private session: a D-Bus session bus of their own and a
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
trap 'rm -rf "$home" "$runtime"' EXIT
export HOME="$home" XDG_RUNTIME_DIR="$runtime" NO_AT_BRIDGE=1

# A display or bus that is not there must fail these tests, not skip them.
export KELVRO_REQUIRE_DESKTOP=1
ctest --test-dir "$build" -L desktop --output-on-failure --timeout 300
