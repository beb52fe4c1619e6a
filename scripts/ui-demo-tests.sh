#!/usr/bin/env bash
# The web UI in a real browser against the demonstration, `kelvro --demo
# --serve-ui`: the whole application with its market in-process, in a
# throw-away HOME, XDG folders and temporary folder, no display and no
# session bus, as a person without an account tries it. Then the browser
# tests of e2e/demo.test.js run against the address it prints.
#
#   scripts/ui-demo-tests.sh BUILD_DIR
#
# Screenshots land in KELVRO_UI_SHOTS (default /tmp/kelvro-ui-shots-demo).
# Exits with the tests' status; the demonstration is stopped on exit.
set -uo pipefail

build="${1:?usage: ui-demo-tests.sh BUILD_DIR}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
case "$build" in
  /*) ;;
  *) if [ -d "$build" ]; then build="$(cd "$build" && pwd)"; else build="$root/$build"; fi ;;
esac

app="$build/app/desktop/kelvro"
[ -x "$app" ] && [ -x "$build/app/desktop/kelvro-demo-app" ] ||
  { echo "ui-demo-tests: build the targets kelvro and kelvro-demo-app first" >&2; exit 1; }
for tool in node npm; do
  command -v "$tool" >/dev/null 2>&1 || { echo "ui-demo-tests: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
chromium="${KELVRO_CHROMIUM:-/usr/bin/chromium}"
[ -x "$chromium" ] || { echo "ui-demo-tests: no chromium at $chromium (scripts/install-deps.sh installs it)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/kelvro-ui-demo.XXXXXX")"
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/home" "$work/run" "$work/data" "$work/config" "$work/tmp"
chmod 0700 "$work/run"
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
  HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" \
  XDG_CONFIG_HOME="$work/config" TMPDIR="$work/tmp" NO_AT_BRIDGE=1 \
  "$app" --demo --serve-ui >"$work/demo.out" 2>"$work/demo.err" &
pid="$!"
line=""
for _ in $(seq 1 600); do
  if [ -s "$work/demo.out" ] && grep -q '}' "$work/demo.out"; then
    line="$(head -n 1 "$work/demo.out")"
    break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$line" ]; then
  echo "ui-demo-tests: the demonstration printed no address" >&2
  cat "$work/demo.err" >&2
  exit 1
fi

KELVRO_UI_URL="$(node -e 'process.stdout.write(JSON.parse(process.argv[1]).url)' "$line")"
export KELVRO_UI_URL KELVRO_UI_DEMO=1
export KELVRO_UI_SHOTS="${KELVRO_UI_SHOTS:-/tmp/kelvro-ui-shots-demo}"
echo "ui-demo-tests: the demonstration serves the UI; screenshots go to $KELVRO_UI_SHOTS"

cd "$root/tests/ui" || exit 1
# The lock file pins playwright-core; the browser is Debian's, never downloaded.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
npm ci --no-audit --no-fund --loglevel=error || { echo "ui-demo-tests: npm ci failed" >&2; exit 1; }

status=0
node --test --test-concurrency=1 e2e/demo.test.js || status=1
if [ "$status" -ne 0 ]; then
  echo "---- kelvro --demo stderr (last 80 lines)"
  tail -n 80 "$work/demo.err"
fi
exit "$status"
