#!/usr/bin/env bash
# The application's memory as a user's desktop sees it: the proportional set
# size (PSS) summed over kelvro and every process it started (WebKit's web
# and network processes, their sandbox), once idle with the window shown and
# once started hidden. Runs in a private session (its own D-Bus bus and a
# virtual display), prints the figures and saves a screenshot of the shown
# window. Usage: scripts/memory-figures.sh BUILD_DIR [SCREENSHOT.png]
set -euo pipefail

build="${1:?usage: memory-figures.sh BUILD_DIR [SCREENSHOT.png]}"
shot="${2:-${TMPDIR:-/tmp}/kelvro-window-shown.png}"
case "$build" in /*) ;; *) build="$(pwd)/$build" ;; esac

if [ -z "${KELVRO_DESKTOP_SESSION:-}" ]; then
  exec env KELVRO_DESKTOP_SESSION=1 dbus-run-session -- \
    xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$@"
fi

app="$build/app/desktop/kelvro"
work="$(mktemp -d "${TMPDIR:-/tmp}/kelvro-mem.XXXXXX")"
mkdir -p "$work/home" "$work/run" && chmod 0700 "$work/run"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" NO_AT_BRIDGE=1
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# kelvro and all its descendants.
tree() {
  local p="$1"
  echo "$p"
  for c in $(ps -o pid= --ppid "$p" 2>/dev/null); do tree "$c"; done
}
pss_mib() {
  local total=0 kib
  for p in $(tree "$1"); do
    kib="$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)"
    total=$((total + ${kib:-0}))
  done
  echo "$((total / 1024)).$(((total % 1024) * 10 / 1024))"
}
processes() { tree "$1" | wc -l; }

# Shown: a fresh installation opens its window.
"$app" >"$work/shown.log" 2>&1 &
pids+=($!)
sleep 8
shown="$(pss_mib "${pids[0]}")"
shown_n="$(processes "${pids[0]}")"
/usr/bin/python3 - "$shot" <<'PY' || echo "(no screenshot)"
import sys, gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
root = Gdk.get_default_root_window()
pb = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
pb.savev(sys.argv[1], "png", [], [])
PY
kill "${pids[0]}" 2>/dev/null || true
wait "${pids[0]}" 2>/dev/null || true

# Hidden: automatic rebalancing on, started as at login.
line="$("$app" --serve-ui 2>/dev/null | head -1 &)"
sleep 0.1
serve_pid="$(pgrep -n -f "$app --serve-ui" || true)"
sleep 2
url="$(printf '%s' "$line" | sed -n 's/.*"url":"http:\/\/127.0.0.1:\([0-9]*\)\/#token=\([0-9a-f]*\)".*/\1 \2/p')"
if [ -n "$url" ]; then
  set -- $url
  curl -s -X POST -H "Authorization: Bearer $2" -d '{"enabled":true}' \
    "http://127.0.0.1:$1/ipc/set_auto_rebalance" >/dev/null || true
fi
[ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null || true
sleep 1
"$app" --hidden >"$work/hidden.log" 2>&1 &
pids+=($!)
sleep 8
hidden="$(pss_mib "${pids[1]}")"
hidden_n="$(processes "${pids[1]}")"

echo "kelvro memory (PSS, MiB, summed over the processes it started):"
echo "  window shown:   $shown MiB in $shown_n processes (goal: <= 200 MB)"
echo "  started hidden: $hidden MiB in $hidden_n processes"
echo "  screenshot of the shown window: $shot"
