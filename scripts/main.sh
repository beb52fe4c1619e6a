#!/usr/bin/env bash
# The main job: installs what is missing, builds everything (release
# configuration) and runs the demo rebalance: two quarters against the OKX
# simulator and the signal service stand-in on loopback, with no account
# anywhere. Nothing is left running afterwards.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "${KELVRO_JOBS:-2}"

bash scripts/demo.sh "$root/build/release"
