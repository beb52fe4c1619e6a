#!/usr/bin/env bash
# The main job: installs what is missing, builds the release configuration
# and verifies a signed sample artifact with kelvro-cli.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release --target kelvro-cli kelvro-sample-artifact

build="$root/build/release"
sample="$(mktemp -d "${TMPDIR:-/tmp}/kelvro-sample.XXXXXX")"
trap 'rm -rf "$sample"' EXIT

"$build/tools/kelvro-sample-artifact" "$sample" >/dev/null
echo "== kelvro-cli artifact verify (sample envelope, today $(date -u +%F))"
"$build/tools/kelvro-cli" artifact verify \
  --pubkey "$(cat "$sample/pubkey.hex")" --today "$(date -u +%F)" "$sample/envelope.json"
