#!/usr/bin/env bash
# The web UI in a real browser against the real application: both simulators
# and `kelvro --serve-ui` in the custom-endpoints profile, inside a private
# D-Bus session with an unlocked gnome-keyring, in a throw-away HOME and
# XDG_RUNTIME_DIR, so nothing of the user's own keychain or data is touched.
# A stand-in xdg-open first on the application's PATH plays the browser of
# the sign-in (it follows the authorization redirect to the loopback
# callback). Then the browser tests run against the printed address.
#
#   scripts/ui-app-tests.sh BUILD_DIR [TEST_FILE...]
#
# TEST_FILE: browser test files under tests/ui/ to run instead of all of
# them (e2e/app.test.js first: it begins from the fresh installation).
#
# Screenshots land in KELVRO_UI_SHOTS (default /tmp/kelvro-ui-shots-app).
# Exits with the tests' status; everything started here is stopped on exit.
set -uo pipefail

build="${1:?usage: ui-app-tests.sh BUILD_DIR}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
case "$build" in
  /*) ;;
  *) if [ -d "$build" ]; then build="$(cd "$build" && pwd)"; else build="$root/$build"; fi ;;
esac

if [ -z "${KELVRO_IN_SESSION:-}" ]; then
  shift
  exec env KELVRO_IN_SESSION=1 dbus-run-session -- bash "$0" "$build" "$@"
fi
shift
files=("$@")
[ "${#files[@]}" -gt 0 ] || files=(e2e/app.test.js e2e/pages.test.js e2e/flows.test.js e2e/environment.test.js)

app="$build/app/desktop/kelvro"
signal_sim="$build/sims/signal/kelvro-signal-sim"
okx_sim="$build/sims/okx/kelvro-okx-sim"
for exe in "$app" "$signal_sim" "$okx_sim"; do
  [ -x "$exe" ] || { echo "ui-app-tests: $exe is missing; build the targets kelvro, kelvro-signal-sim and kelvro-okx-sim first" >&2; exit 1; }
done
for tool in node npm curl gnome-keyring-daemon; do
  command -v "$tool" >/dev/null 2>&1 || { echo "ui-app-tests: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
chromium="${KELVRO_CHROMIUM:-/usr/bin/chromium}"
[ -x "$chromium" ] || { echo "ui-app-tests: no chromium at $chromium (scripts/install-deps.sh installs it)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/kelvro-ui-app.XXXXXX")"
pids=()
keyring_pid=""
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "$keyring_pid" ] && kill "$keyring_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/home" "$work/run" "$work/bin" "$work/data" "$work/config"
chmod 0700 "$work/run"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" NO_AT_BRIDGE=1
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
unset DISPLAY WAYLAND_DISPLAY

# The daemon forks and prints its environment; its pid is among it.
eval "$(echo -n kelvro-ci | gnome-keyring-daemon --unlock --components=secrets)"
keyring_pid="${GNOME_KEYRING_PID:-}"

# Starts a program in the background with its output in $work/NAME.out and
# .err, and waits for its first line (a JSON object), left in $announced.
# Not called in a subshell: the pid must reach the clean-up.
announced=""
start_announcing() {
  local name="$1"
  shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=("$!")
  local i
  for i in $(seq 1 200); do
    if [ -s "$work/$name.out" ] && grep -q '}' "$work/$name.out"; then
      announced="$(head -n 1 "$work/$name.out")"
      return 0
    fi
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "ui-app-tests: $name printed no address" >&2
  cat "$work/$name.err" >&2
  return 1
}

json_field() {
  node -e 'const o = JSON.parse(process.argv[1]); const v = process.argv[2].split(".").reduce((a, k) => a[k], o); process.stdout.write(String(v));' "$1" "$2"
}

# Every ticker the simulated strategies name, beyond the seven of the demo.
tickers="AVGO,COST,JPM,V,MA,LLY,UNH,HD,XOM,CVX,BAC,WFC,PFE,MRK,KO,PEP,CSCO,INTC,VZ,IBM,T,NFLX,AMD,PLTR,ORCL,CRM,ADBE,UBER,NOW"
start_announcing signal-sim "$signal_sim" || exit 1
signal_line="$announced"
# KELVRO_UI_OKX_CLOCK_OFFSET (seconds): the exchange's clock that far off this
# computer's, so the run has to sign and date by the exchange's time.
start_announcing okx-sim "$okx_sim" --withdraw-key --demo-key --read-only-key --tickers "$tickers" \
  ${KELVRO_UI_OKX_CLOCK_OFFSET:+--clock-offset "$KELVRO_UI_OKX_CLOCK_OFFSET"} || exit 1
okx_line="$announced"
signal_url="$(json_field "$signal_line" url)"

# The browser of the sign-in: xdg-open URL, logged, then followed with curl
# through the authorization page's redirect to the application's callback.
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$1" >> '$work/xdg-open.log'
exec curl -s -o /dev/null -L --max-time 20 --retry 5 --retry-connrefused --retry-delay 1 "\$1"
EOF
chmod 0755 "$work/bin/xdg-open"

start_announcing kelvro env PATH="$work/bin:$PATH" \
  KELVRO_SIGNAL_URL="$signal_url" KELVRO_SITE_URL="$signal_url" \
  KELVRO_OKX_URL="$(json_field "$okx_line" url)" \
  KELVRO_ARTIFACT_PUBKEY="$(json_field "$signal_line" pubkey)" \
  "$app" --serve-ui || exit 1

KELVRO_UI_URL="$(json_field "$announced" url)"
export KELVRO_UI_URL
export KELVRO_SIGNAL_SIM="$signal_line" KELVRO_OKX_SIM="$okx_line"
export KELVRO_XDG_OPEN_LOG="$work/xdg-open.log"
export KELVRO_UI_SHOTS="${KELVRO_UI_SHOTS:-/tmp/kelvro-ui-shots-app}"
echo "ui-app-tests: kelvro serves the UI; screenshots go to $KELVRO_UI_SHOTS"

cd "$root/tests/ui" || exit 1
# The lock file pins playwright-core; the browser is Debian's, never downloaded.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
npm ci --no-audit --no-fund --loglevel=error || { echo "ui-app-tests: npm ci failed" >&2; exit 1; }

status=0
# One file at a time and the real application first: it begins from a fresh
# installation, and the other files hold against any state.
node --test --test-concurrency=1 "${files[@]}" || status=1
if [ "$status" -ne 0 ]; then
  echo "---- kelvro stderr (last 80 lines)"
  tail -n 80 "$work/kelvro.err"
fi
exit "$status"
