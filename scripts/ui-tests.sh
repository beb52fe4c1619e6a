#!/usr/bin/env bash
# The web UI's tests: the Node unit tests of the page helpers, then the
# browser tests in headless chromium. The browser tests start a stand-in
# bridge unless KELVRO_UI_URL names a running `kelvro --serve-ui`
# (the address it prints, with #token=…). Screenshots land in
# KELVRO_UI_SHOTS (default /tmp/kelvro-ui-shots). Exits non-zero on failure.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$root/tests/ui"

for tool in node npm; do
  command -v "$tool" >/dev/null 2>&1 || { echo "ui-tests: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
chromium="${KELVRO_CHROMIUM:-/usr/bin/chromium}"
[ -x "$chromium" ] || { echo "ui-tests: no chromium at $chromium (scripts/install-deps.sh installs it)" >&2; exit 1; }

cd "$dir" || exit 1
# The lock file pins playwright-core; the browser is Debian's, never downloaded.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
npm ci --no-audit --no-fund --loglevel=error || { echo "ui-tests: npm ci failed" >&2; exit 1; }

status=0
echo "==> ui unit tests"
node --test unit/*.test.js || status=1
echo "==> ui browser tests${KELVRO_UI_URL:+ against $KELVRO_UI_URL}"
# One file at a time: each starts its own browser, and the machine is small.
node --test --test-concurrency=1 e2e/*.test.js || status=1
exit "$status"
