#!/usr/bin/env bash
# A long fuzzing run of every fuzz target, for a developer's machine (the
# test job keeps its short run). Each target runs for SECONDS (default 120)
# starting from its stored corpus in fuzz/corpus/<name>/; the inputs it found
# that reach code no stored input reaches are then merged into that corpus
# (libFuzzer's -merge=1: only inputs that add coverage, the stored ones kept
# as they are). Prints the executions of every target, and each crash, leak
# or time-out with its input kept for reproduction.
#
# Usage: scripts/fuzz-deep.sh [SECONDS [TARGET...]]
# With TARGETs (e.g. journal_store), only those run.
# KELVRO_FUZZ_BUILD names another build of the fuzz targets (default
# build/fuzz, configured and built with the "fuzz" preset when missing).
# Exits non-zero when a target found something.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

seconds="${1:-120}"
case "$seconds" in
  '' | *[!0-9]*)
    echo "usage: scripts/fuzz-deep.sh [SECONDS [TARGET...]]" >&2
    exit 2
    ;;
esac
[ "$seconds" -ge 1 ] || {
  echo "SECONDS must be at least 1" >&2
  exit 2
}

build="${KELVRO_FUZZ_BUILD:-build/fuzz}"
jobs="${KELVRO_JOBS:-2}"
if [ -z "${KELVRO_FUZZ_BUILD:-}" ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs" --target kelvro_fuzz_all
fi

shift $(($# > 0 ? 1 : 0))
if [ "$#" -gt 0 ]; then
  targets=()
  for name in "$@"; do targets+=("$build/fuzz/${name%_fuzz}_fuzz"); done
else
  targets=("$build"/fuzz/*_fuzz)
fi
if [ ! -x "${targets[0]}" ]; then
  echo "no fuzz targets in $build/fuzz" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/kelvro-fuzz-deep.XXXXXX")"
findings=0
summary=()

for t in "${targets[@]}"; do
  stem="$(basename "$t")"
  name="${stem%_fuzz}"
  corpus="fuzz/corpus/$name"
  mkdir -p "$corpus" "$work/$name"
  cp -R "$corpus/." "$work/$name/"
  before="$(find "$corpus" -type f | wc -l)"
  echo "==> $stem: $seconds s from $before stored inputs"
  rc=0
  "$t" "$work/$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 \
    -print_final_stats=1 -artifact_prefix="$work/${name}-" >"$work/$name.log" 2>&1 || rc=$?
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log" | tail -n 1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$name.log" | tail -n 1)"
  if [ "$rc" -ne 0 ]; then
    findings=1
    tail -n 60 "$work/$name.log"
    echo "$stem found a fault; its input is kept in $work (${name}-*)"
    summary+=("$(printf '%-22s %12s execs %8s/s  FAULT (exit %d)' "$name" "${execs:-?}" "${rate:-?}" "$rc")")
    continue
  fi
  # Only inputs that add coverage to the stored corpus are copied into it,
  # named by their content's hash.
  "$t" -merge=1 -timeout=25 -rss_limit_mb=2560 "$corpus" "$work/$name" \
    >"$work/$name.merge.log" 2>&1 || {
    tail -n 20 "$work/$name.merge.log"
    echo "merging into $corpus failed"
    findings=1
  }
  after="$(find "$corpus" -type f | wc -l)"
  summary+=("$(printf '%-22s %12s execs %8s/s  corpus %d -> %d' "$name" "${execs:-?}" "${rate:-?}" "$before" "$after")")
done

echo
echo "Executions per target ($seconds s each):"
printf '%s\n' "${summary[@]}"
if [ "$findings" -eq 0 ]; then
  rm -rf "$work"
  echo "no finding"
else
  echo "FINDINGS: logs and inputs are in $work"
fi
exit "$findings"
