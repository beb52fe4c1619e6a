#!/usr/bin/env bash
# The application's memory as a user's desktop sees it: the proportional set
# size (PSS) summed over kelvro and every process it started (WebKit's web
# and network processes, their sandbox). Runs in a private session (its own
# D-Bus bus and a virtual display) and prints, next to their goals:
#   - the window shown: a fresh installation opens its window, idle 8 s;
#   - started hidden: automatic rebalancing switched on (through --serve-ui),
#     then `kelvro --hidden` as at login, idle 8 s;
#   - after show -> hide -> release: a second `kelvro` shows the window (the
#     hand-over a start from the menu does), the window is closed (it hides,
#     the switch being on) and the web view's release has ended WebKit's
#     processes;
#   - after 20 such rounds, to see that nothing is left behind by any.
# The release delay is shortened to a few seconds for this
# (KELVRO_VIEW_RELEASE_SECONDS; the application's own is 60 s), so the
# whole script takes about two minutes. Per-process figures for the hidden
# and the shown states go to the log. It saves a screenshot of the shown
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
rounds="${KELVRO_MEMORY_ROUNDS:-20}"
release_seconds=2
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
pss_kib() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
mib() { echo "$(($1 / 1024)).$((($1 % 1024) * 10 / 1024))"; }
pss_mib() {
  local total=0 kib
  for p in $(tree "$1"); do
    kib="$(pss_kib "$p")"
    total=$((total + ${kib:-0}))
  done
  mib "$total"
}
processes() { tree "$1" | wc -l; }
# One line per process: what takes the memory.
per_process() {
  local p kib
  for p in $(tree "$1"); do
    kib="$(pss_kib "$p")"
    printf '    %-18s %8s MiB\n' "$(cat "/proc/$p/comm" 2>/dev/null || echo '?')" "$(mib "${kib:-0}")"
  done
}
webkit_count() { tree "$1" | while read -r p; do cat "/proc/$p/comm" 2>/dev/null; done | grep -c '^WebKit' || true; }
# Waits up to $2 seconds for the number of WebKit processes under $1 to be
# zero ("none") or not ("some").
wait_webkit() {
  local root="$1" want="$2" limit="$3" i n
  for ((i = 0; i < limit * 10; i++)); do
    n="$(webkit_count "$root")"
    if { [ "$want" = none ] && [ "$n" -eq 0 ]; } || { [ "$want" = some ] && [ "$n" -gt 0 ]; }; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}
# Closes every top-level window named "Kelvro" the way a window manager
# does (WM_DELETE_WINDOW); the virtual display has no window manager.
close_window() {
  /usr/bin/python3 - <<'PY'
import ctypes, ctypes.util
X = ctypes.CDLL(ctypes.util.find_library("X11"))
ul, vp = ctypes.c_ulong, ctypes.c_void_p
X.XOpenDisplay.restype = vp
X.XOpenDisplay.argtypes = [ctypes.c_char_p]
X.XDefaultRootWindow.restype = ul
X.XDefaultRootWindow.argtypes = [vp]
X.XInternAtom.restype = ul
X.XInternAtom.argtypes = [vp, ctypes.c_char_p, ctypes.c_int]
X.XQueryTree.argtypes = [vp, ul, ctypes.POINTER(ul), ctypes.POINTER(ul),
                         ctypes.POINTER(ctypes.POINTER(ul)), ctypes.POINTER(ctypes.c_uint)]
X.XFetchName.argtypes = [vp, ul, ctypes.POINTER(ctypes.c_char_p)]
X.XSendEvent.argtypes = [vp, ul, ctypes.c_int, ctypes.c_long, vp]
X.XFlush.argtypes = [vp]
X.XCloseDisplay.argtypes = [vp]

class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ul), ("send_event", ctypes.c_int),
                ("display", vp), ("window", ul), ("message_type", ul),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

dpy = X.XOpenDisplay(None)
root = X.XDefaultRootWindow(dpy)
protocols = X.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
delete = X.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
r, p = ul(), ul()
children, n = ctypes.POINTER(ul)(), ctypes.c_uint()
X.XQueryTree(dpy, root, ctypes.byref(r), ctypes.byref(p), ctypes.byref(children), ctypes.byref(n))
for i in range(n.value):
    name = ctypes.c_char_p()
    if X.XFetchName(dpy, children[i], ctypes.byref(name)) and name.value == b"Kelvro":
        e = Event()
        e.xclient.type = 33  # ClientMessage
        e.xclient.window = children[i]
        e.xclient.message_type = protocols
        e.xclient.format = 32
        e.xclient.data[0] = delete
        X.XSendEvent(dpy, children[i], 0, 0, ctypes.byref(e))
X.XFlush(dpy)
X.XCloseDisplay(dpy)
PY
}
# A second start: hands over to the running one, which shows its window.
show_window() { "$app" >>"$work/second.log" 2>&1 || true; }

# Shown: a fresh installation opens its window.
"$app" >"$work/shown.log" 2>&1 &
pids+=($!)
sleep 8
shown="$(pss_mib "${pids[0]}")"
shown_n="$(processes "${pids[0]}")"
shown_detail="$(per_process "${pids[0]}")"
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
KELVRO_VIEW_RELEASE_SECONDS="$release_seconds" "$app" --hidden >"$work/hidden.log" 2>&1 &
pids+=($!)
hidden_pid="${pids[1]}"
sleep 8
hidden="$(pss_mib "$hidden_pid")"
hidden_n="$(processes "$hidden_pid")"
hidden_detail="$(per_process "$hidden_pid")"

# One round: show, let the page load, close, wait for the release to end
# WebKit's processes. False when a step did not happen in time.
round() {
  show_window
  wait_webkit "$hidden_pid" some 15 || return 1
  sleep 1.5
  close_window
  wait_webkit "$hidden_pid" none $((release_seconds + 15)) || return 1
  # The heap settles a moment after the view is gone.
  sleep 0.5
}

failed=""
if round; then
  released="$(pss_mib "$hidden_pid")"
  released_n="$(processes "$hidden_pid")"
else
  released="?"
  released_n="?"
  failed="the window did not show or release in time (round 1)"
fi
if [ -z "$failed" ]; then
  for ((i = 2; i <= rounds; i++)); do
    if ! round; then
      failed="the window did not show or release in time (round $i)"
      break
    fi
  done
fi
after_rounds="$(pss_mib "$hidden_pid")"
after_rounds_n="$(processes "$hidden_pid")"

echo "kelvro memory (PSS, MiB, summed over the processes it started):"
echo "  window shown:             $shown MiB in $shown_n processes (goal: <= 200)"
echo "  started hidden:           $hidden MiB in $hidden_n processes (goal: <= 50)"
echo "  show, hide, release:      $released MiB in $released_n processes (goal: the hidden figure)"
echo "  after $rounds such rounds:     $after_rounds MiB in $after_rounds_n processes (goal: the hidden figure)"
echo "  (release delay shortened to ${release_seconds} s for the rounds; the application's is 60 s)"
echo "  per process, window shown:"
echo "$shown_detail"
echo "  per process, started hidden:"
echo "$hidden_detail"
echo "  screenshot of the shown window: $shot"
if [ -n "$failed" ]; then
  echo "memory-figures.sh: $failed" >&2
  tail -n 20 "$work/hidden.log" >&2 || true
  exit 1
fi
