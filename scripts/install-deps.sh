#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing Kelvro need.
# Idempotent and non-interactive: packages already installed are left alone,
# and the package lists are refreshed only when something is missing.
# Runs as root, or as a user with sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev ccache python3
  libsodium-dev libsqlite3-dev libcurl4-openssl-dev nlohmann-json3-dev libexpected-dev
  libhowardhinnant-date-dev libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  # The simulators serve https (OpenSSL), and the tests make their certificate
  # authority with the openssl program.
  libssl-dev openssl
  # The session keychain (libsecret) and what its tests start: a private bus,
  # a keyring daemon, secret-tool, and stand-in services in python3-dbus (the
  # notification daemon runs on python3-gi's main loop).
  libsecret-1-dev dbus-daemon gnome-keyring libsecret-tools python3-dbus python3-gi
  # The desktop layer (GTK 3, WebKitGTK and its sandbox) and
  # what its tests use: a virtual display, the desktop-entry validator, gio
  # to launch an entry, and python3-gi for the stand-in tray watcher.
  libgtk-3-dev libwebkit2gtk-4.1-dev bubblewrap xdg-dbus-proxy
  xvfb xauth desktop-file-utils libglib2.0-bin
  # The web UI's tests: the browser they drive, and a Korean font so the
  # screenshots show the text.
  chromium fonts-nanum
  # The package's AppStream metadata is checked with appstreamcli, and the
  # installed program's window class with xprop and xwininfo.
  appstream x11-utils
  # The updater's tests make their release keys and signatures with the real
  # minisign program (without it they are skipped).
  minisign
)
# Node and npm for the web UI's tests, asked for only when the commands are
# missing: a newer nodejs that bundles npm conflicts with Debian's npm.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages are installed"
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: missing packages (${missing[*]}) and neither root nor sudo available" >&2
    exit 1
  fi
  as_root=(sudo)
fi

echo "install-deps: installing ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  "${missing[@]}"
