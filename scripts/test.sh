#!/usr/bin/env bash
# Every test: the release build's suite, the web UI's tests in headless
# chromium (against a stand-in bridge, then against the release build's
# application and simulators), the keychain tests against a real
# Secret Service on a private session bus, the window and tray tests on a
# private bus and virtual display, the suite under AddressSanitizer
# and UndefinedBehaviorSanitizer, a short run of each fuzz target, and the
# benchmarks once. Exits non-zero when anything fails.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

jobs="${KELVRO_JOBS:-2}"
fuzz_seconds="${KELVRO_FUZZ_SECONDS:-60}"  # in total, split across the targets
failed=()

step() {
  local name="$1"
  shift
  echo
  echo "==> $name"
  local start=$SECONDS
  if "$@"; then
    echo "<== $name: ok ($((SECONDS - start)) s)"
  else
    echo "<== $name: FAILED ($((SECONDS - start)) s)"
    failed+=("$name")
    return 1
  fi
}

bash scripts/install-deps.sh || { echo "SUMMARY: FAILED (dependencies)"; exit 1; }

# Sanitizer reports end the process with an error, so the test fails.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

release_tests() {
  cmake --preset release &&
    cmake --build --preset release -j "$jobs" &&
    ctest --test-dir build/release -j "$jobs" --output-on-failure --timeout 600
}

asan_tests() {
  cmake --preset asan &&
    cmake --build --preset asan -j "$jobs" &&
    ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 900
}

fuzz_run() {
  cmake --preset fuzz && cmake --build --preset fuzz -j "$jobs" --target kelvro_fuzz_all || return 1
  local targets=(build/fuzz/fuzz/*_fuzz)
  if [ ! -x "${targets[0]}" ]; then
    echo "no fuzz targets were built"
    return 1
  fi
  local per=$((fuzz_seconds / ${#targets[@]}))
  [ "$per" -lt 5 ] && per=5
  local work ok=0
  work="$(mktemp -d "${TMPDIR:-/tmp}/kelvro-fuzz.XXXXXX")"
  for t in "${targets[@]}"; do
    local stem name
    stem="$(basename "$t")"
    name="${stem%_fuzz}"
    mkdir -p "$work/$name"
    if [ -d "fuzz/corpus/$name" ]; then cp -R "fuzz/corpus/$name/." "$work/$name/"; fi
    echo "-- $stem: ${per} s"
    if ! "$t" "$work/$name" -max_total_time="$per" -timeout=25 -rss_limit_mb=2560 \
      -print_final_stats=1 -artifact_prefix="$work/${name}-" 2>"$work/$name.log"; then
      tail -n 60 "$work/$name.log"
      echo "fuzz target $stem failed; crash inputs are kept in $work"
      ok=1
    else
      grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "$work/$name.log" | tail -n 2
    fi
  done
  [ "$ok" -eq 0 ] && rm -rf "$work"
  return "$ok"
}

benchmarks() {
  local ok=0 found=0
  for b in build/release/bench/*_bench; do
    [ -x "$b" ] || continue
    found=1
    echo "-- $(basename "$b")"
    if ! "$b" --benchmark_min_time=0.5 | tee "build/release/$(basename "$b").txt"; then ok=1; fi
  done
  [ "$found" -eq 1 ] || { echo "no benchmarks were built"; return 1; }
  echo "-- application memory"
  bash scripts/memory-figures.sh build/release build/release/kelvro-window-shown.png || ok=1
  echo
  echo "Benchmark ratios:"
  grep -h "RATIO" build/release/*_bench.txt || true
  return "$ok"
}

step "release build and tests" release_tests
step "web UI unit and browser tests" bash scripts/ui-tests.sh
step "web UI against the application and simulators" bash scripts/ui-app-tests.sh build/release
step "keychain tests on a private session bus" bash scripts/session-tests.sh build/release
step "desktop tests on a private session bus and display" bash scripts/desktop-tests.sh build/release
step "sanitizer build and tests" asan_tests
step "fuzz targets" fuzz_run
step "benchmarks" benchmarks

echo
if [ "${#failed[@]}" -eq 0 ]; then
  echo "SUMMARY: all steps passed (release tests, web UI tests, keychain tests, desktop tests, sanitizer tests, fuzzing, benchmarks) in ${SECONDS} s"
  exit 0
fi
echo "SUMMARY: FAILED: ${failed[*]} (after ${SECONDS} s)"
exit 1
