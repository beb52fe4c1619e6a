#!/usr/bin/env bash
# The main job: installs what is missing, builds the programs it runs
# (release configuration; scripts/test.sh builds and runs the tests), runs
# the demo rebalance (two quarters against the OKX simulator and the signal
# service stand-in on loopback, with no account anywhere), then the
# application itself on a demonstration account:
#
#   kelvro --demo                   until interrupted (Ctrl-C), when run from
#                                   a terminal: a window with a display, else
#                                   its pages on 127.0.0.1 (the first line is
#                                   the address to open);
#   kelvro --demo --exit-after-run  one checked run, then the end, when
#                                   standard input is not a terminal (CI) or
#                                   KELVRO_DEMO_ONCE=1.
#
# Nothing is left running and no file is left behind afterwards.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
cmake --preset release
# What scripts/demo.sh and the lines below run: the CLI demo drives
# kelvro-cli; kelvro --demo runs kelvro-demo-app from beside kelvro.
cmake --build --preset release -j "${KELVRO_JOBS:-2}" \
  --target kelvro kelvro-demo-app kelvro-cli kelvro-demo

bash scripts/demo.sh "$root/build/release"

kelvro="$root/build/release/app/desktop/kelvro"
echo
if [ ! -t 0 ] || [ "${KELVRO_DEMO_ONCE:-0}" = "1" ]; then
  echo "=== kelvro --demo --exit-after-run: one manual run of the application ==="
  "$kelvro" --demo --exit-after-run
else
  echo "=== kelvro --demo: the application on a demonstration account (Ctrl-C ends it) ==="
  # In the foreground, so that Ctrl-C reaches it; it removes its temporary
  # data directory and exits 0.
  "$kelvro" --demo
fi
