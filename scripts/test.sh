#!/usr/bin/env bash
# Every test: the release build's suite, the web UI's tests in headless
# chromium (against a stand-in bridge, then against the release build's
# application and simulators), the keychain tests against a real
# Secret Service on a private session bus, the window and tray tests on a
# private bus and virtual display, the Debian package installed, run and
# removed, the suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# the threaded tests under ThreadSanitizer, a short run of each fuzz target,
# and the benchmarks once. Exits non-zero when anything fails.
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

# The sanitizer and fuzz builds are started in the background, at the lowest
# CPU priority, as soon as the release build is done: the steps in between
# (browsers, session buses, the package) spend much of their time waiting, and
# the compiler gets that time without taking any from them. Each build's log
# and exit status land in build/background/; the step that needs a build
# waits for it and shows its log when it failed.
background_dir="build/background"
background_pid=""

background_build() {
  local name="$1"
  shift
  local rc=0
  "$@" >"$background_dir/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$background_dir/$name.status"
}

start_background_builds() {
  rm -rf "$background_dir"
  mkdir -p "$background_dir"
  export -f background_build
  export background_dir
  # Its own session, so that the end of this script can stop the whole job.
  setsid nice -n 19 bash -c '
    background_build asan sh -c "cmake --preset asan && cmake --build --preset asan -j $1"
    background_build tsan sh -c "cmake --preset tsan && cmake --build --preset tsan -j $1 --target $2"
    background_build fuzz sh -c "cmake --preset fuzz && cmake --build --preset fuzz -j $1 --target kelvro_fuzz_all"
  ' background-builds "$jobs" "${tsan_targets[*]}" </dev/null &
  background_pid=$!
}

stop_background_builds() {
  if [ -n "$background_pid" ] && kill -0 "$background_pid" 2>/dev/null; then
    kill -- "-$background_pid" 2>/dev/null || true
  fi
}
trap stop_background_builds EXIT

# Waits for one background build; without the background job (a step run on
# its own) it builds in the foreground instead.
wait_for_build() {
  local name="$1"
  shift
  if [ -z "$background_pid" ]; then
    "$@"
    return
  fi
  local waited=$SECONDS
  while [ ! -f "$background_dir/$name.status" ]; do
    if ! kill -0 "$background_pid" 2>/dev/null && [ ! -f "$background_dir/$name.status" ]; then
      echo "the background build of $name ended without a status"
      return 1
    fi
    sleep 2
  done
  echo "($name build waited for: $((SECONDS - waited)) s)"
  if [ "$(cat "$background_dir/$name.status")" != "0" ]; then
    tail -n 80 "$background_dir/$name.log"
    return 1
  fi
  # Nothing left to do when the background build finished; run again so the
  # step reads the same as when it builds in the foreground.
  "$@"
}

asan_tests() {
  wait_for_build asan sh -c "cmake --preset asan && cmake --build --preset asan -j $jobs" &&
    ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 900
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "needs root or sudo: $*"
    return 1
  fi
}

# The installed package, through apt as a user would get it: the programs
# run from /usr/bin, the desktop files are valid, and removing the package
# takes the programs away again.
package_files=(
  /usr/bin/kelvro
  /usr/bin/kelvro-cli
  /usr/bin/kelvro-demo-app
  /usr/share/applications/io.kelvro.Kelvro.desktop
  /usr/share/metainfo/io.kelvro.Kelvro.metainfo.xml
  /usr/share/icons/hicolor/48x48/apps/io.kelvro.Kelvro.png
  /usr/share/icons/hicolor/64x64/apps/io.kelvro.Kelvro.png
  /usr/share/icons/hicolor/128x128/apps/io.kelvro.Kelvro.png
  /usr/share/icons/hicolor/256x256/apps/io.kelvro.Kelvro.png
)

# The window the installed program opens has the X11 class that the desktop
# entry's StartupWMClass names, so docks file it under the entry. Run on a
# private bus and virtual display, in a throw-away HOME, with every service
# address on a closed loopback port so nothing leaves the machine.
package_window_class() {
  local want home runtime rc=0
  want="$(sed -n 's/^StartupWMClass=//p' /usr/share/applications/io.kelvro.Kelvro.desktop)"
  [ -n "$want" ] || {
    echo "the desktop entry has no StartupWMClass"
    return 1
  }
  home="$(mktemp -d "${TMPDIR:-/tmp}/kelvro-home.XXXXXX")"
  runtime="$(mktemp -d "${TMPDIR:-/tmp}/kelvro-run.XXXXXX")"
  chmod 0700 "$runtime"
  # Set before the bus starts, so the services it starts (the keyring)
  # live in the throw-away HOME too.
  # shellcheck disable=SC2016 # expanded by the inner shell
  env HOME="$home" XDG_RUNTIME_DIR="$runtime" NO_AT_BRIDGE=1 KELVRO_WANT_CLASS="$want" \
    KELVRO_SIGNAL_URL=http://127.0.0.1:9 KELVRO_SITE_URL=http://127.0.0.1:9 \
    KELVRO_OKX_URL=http://127.0.0.1:9 \
    timeout 120 dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    /usr/bin/kelvro >"$HOME/kelvro.log" 2>&1 &
    pid=$!
    found=""
    for _ in $(seq 1 60); do
      for w in $(xwininfo -root -children 2>/dev/null | grep -o "^ *0x[0-9a-f]*"); do
        class="$(xprop -id "$w" WM_CLASS 2>/dev/null)"
        case "$class" in *"\", \"$KELVRO_WANT_CLASS\""*) found="$class" ;; esac
      done
      [ -n "$found" ] && break
      sleep 0.5
    done
    if [ -z "$found" ]; then
      echo "no window of class $KELVRO_WANT_CLASS; the windows:"
      for w in $(xwininfo -root -children 2>/dev/null | grep -o "^ *0x[0-9a-f]*"); do
        xprop -id "$w" WM_CLASS 2>/dev/null
      done
    fi
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    if [ -z "$found" ]; then
      tail -n 20 "$HOME/kelvro.log"
    else
      echo "$found"
    fi
    [ -n "$found" ]' || rc=1
  rm -rf "$home" "$runtime"
  return "$rc"
}

package_check_installed() {
  local deb="$1" version out f ok=0
  version="$(dpkg-deb -f "$deb" Version)" || return 1
  out="$(/usr/bin/kelvro --version)" || { echo "/usr/bin/kelvro --version failed"; return 1; }
  echo "$out"
  if [ "$out" != "kelvro $version" ]; then
    echo "/usr/bin/kelvro --version printed '$out', the package is $version"
    ok=1
  fi
  # Without a verb the tool prints its usage (and exits 2): enough to show
  # that it loads with the libraries the package depends on.
  if ! grep -q "usage: kelvro-cli" <<<"$(/usr/bin/kelvro-cli 2>&1)"; then
    echo "/usr/bin/kelvro-cli does not run"
    ok=1
  fi
  local listed
  listed="$(dpkg -L kelvro)" || return 1
  for f in "${package_files[@]}"; do
    if ! grep -qxF "$f" <<<"$listed"; then
      echo "dpkg -L kelvro does not list $f"
      ok=1
    elif [ ! -f "$f" ]; then
      echo "$f is listed but not installed"
      ok=1
    fi
  done
  # The updater leaves a program alone when the package database lists it.
  grep -qxF /usr/bin/kelvro /var/lib/dpkg/info/kelvro.list || {
    echo "/var/lib/dpkg/info/kelvro.list does not name /usr/bin/kelvro"
    ok=1
  }
  desktop-file-validate /usr/share/applications/io.kelvro.Kelvro.desktop || ok=1
  package_window_class || ok=1
  appstreamcli validate --no-net /usr/share/metainfo/io.kelvro.Kelvro.metainfo.xml || ok=1
  # The demonstration account needs no display, bus or keychain; it runs
  # when this build has it.
  local help home
  help="$(/usr/bin/kelvro --help 2>&1)"
  if grep -q -- "--demo" <<<"$help"; then
    home="$(mktemp -d "${TMPDIR:-/tmp}/kelvro-home.XXXXXX")"
    env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_CONFIG_HOME="$home/.config" \
      XDG_DATA_HOME="$home/.local/share" timeout 300 /usr/bin/kelvro --demo --exit-after-run ||
      {
        echo "/usr/bin/kelvro --demo --exit-after-run failed"
        ok=1
      }
    rm -rf "$home"
  else
    echo "kelvro --help lists no --demo"
    ok=1
  fi
  # For information only: the package carries no copyright file or
  # changelog yet, which lintian counts as errors.
  if command -v lintian >/dev/null 2>&1; then
    lintian --no-tag-display-limit "$deb" || echo "lintian reported the tags above (not fatal)"
  fi
  return "$ok"
}

package_install() {
  rm -f build/release/kelvro_*.deb
  cmake --build --preset release -j "$jobs" --target package || return 1
  local debs=(build/release/kelvro_*.deb)
  if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "expected one build/release/kelvro_*.deb, found: ${debs[*]}"
    return 1
  fi
  local deb="${debs[0]}"
  dpkg-deb --field "$deb"
  # A package left behind by an earlier run would make apt skip this one.
  if dpkg-query -W -f='${Status}' kelvro 2>/dev/null | grep -q "install ok installed"; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q kelvro || return 1
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "./$deb" || return 1
  local ok=0
  package_check_installed "$deb" || ok=1
  as_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q kelvro || return 1
  local f
  for f in "${package_files[@]}"; do
    if [ -e "$f" ]; then
      echo "$f is still there after apt-get remove"
      ok=1
    fi
  done
  return "$ok"
}

# The programs whose tests run several threads over shared objects: the core
# handle, the scheduler and its loop, the settings lock, the UI bridge, the
# command registry and its dispatcher, the error reporter and the run service,
# and the HTTP client shared between threads. Only they are built.
tsan_targets=(
  bridge_bridge_test
  shell_assembly_test
  shell_command_registry_test
  shell_dispatcher_test
  shell_run_service_test
  shell_scheduler_loop_test
  shell_scheduler_test
  shell_settings_test
  sims_okx_connection_test
  telemetry_telemetry_test
)

tsan_tests() {
  wait_for_build tsan sh -c \
    "cmake --preset tsan && cmake --build --preset tsan -j $jobs --target ${tsan_targets[*]}" ||
    return 1
  local pattern
  pattern="^($(
    IFS='|'
    echo "${tsan_targets[*]}"
  ))\$"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build/tsan -R "$pattern" --output-on-failure --timeout 900
}

fuzz_run() {
  wait_for_build fuzz sh -c \
    "cmake --preset fuzz && cmake --build --preset fuzz -j $jobs --target kelvro_fuzz_all" ||
    return 1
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
start_background_builds
step "web UI unit and browser tests" bash scripts/ui-tests.sh
step "web UI against the application and simulators" bash scripts/ui-app-tests.sh build/release
step "a run in the application with the exchange's clock two hours behind" \
  env KELVRO_UI_OKX_CLOCK_OFFSET=-7200 KELVRO_UI_SHOTS=/tmp/kelvro-ui-shots-app-clock \
  bash scripts/ui-app-tests.sh build/release e2e/app.test.js
step "web UI against the demonstration" bash scripts/ui-demo-tests.sh build/release
step "keychain tests on a private session bus" bash scripts/session-tests.sh build/release
step "desktop tests on a private session bus and display" bash scripts/desktop-tests.sh build/release
step "Debian package installed, run and removed" package_install
step "sanitizer build and tests" asan_tests
step "thread sanitizer build and tests" tsan_tests
step "fuzz targets" fuzz_run
step "benchmarks" benchmarks

echo
if [ "${#failed[@]}" -eq 0 ]; then
  echo "SUMMARY: all steps passed (release tests, web UI tests, keychain tests, desktop tests, package, sanitizer tests, thread sanitizer tests, fuzzing, benchmarks) in ${SECONDS} s"
  exit 0
fi
echo "SUMMARY: FAILED: ${failed[*]} (after ${SECONDS} s)"
exit 1
