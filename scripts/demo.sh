#!/usr/bin/env bash
# The demo rebalance: two quarters against the OKX simulator and the signal
# service stand-in on loopback, with no account anywhere.
#
#   bash scripts/demo.sh [BUILD_DIR]
#
# BUILD_DIR (or $KELVRO_BUILD_DIR) is a built tree, build/release by default;
# this script builds nothing. The simulators run inside the kelvro-demo
# process, which drives the real kelvro-cli binary; they stop with it. The
# journal lives in a temporary data directory that is removed at the end.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${KELVRO_BUILD_DIR:-build/release}}"
case "$build" in
  /*) ;;
  *) if [ -d "$build" ]; then build="$(cd "$build" && pwd)"; else build="$root/$build"; fi ;;
esac

cli="$build/tools/kelvro-cli"
demo="$build/tools/demo/kelvro-demo"
for exe in "$cli" "$demo"; do
  if [ ! -x "$exe" ]; then
    echo "demo: $exe is missing; build first, e.g. cmake --preset release && cmake --build --preset release" >&2
    exit 1
  fi
done

data_dir="$(mktemp -d "${TMPDIR:-/tmp}/kelvro-demo.XXXXXX")"
cleanup() { rm -rf "$data_dir"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

# In the foreground, so that Ctrl-C reaches the demo and its kelvro-cli child
# as well; the simulators live inside the demo process and end with it.
status=0
"$demo" --cli "$cli" --data-dir "$data_dir" || status=$?
exit "$status"
