#!/usr/bin/env bash
# Installs the Debian packages the project needs that are missing.
# Idempotent and quiet when everything is there; runs apt-get update only
# when something must be installed.
set -euo pipefail

PACKAGES=(
  # build and test
  build-essential cmake ninja-build pkg-config googletest libgtest-dev
  # engine: helper library and platform layer
  libboost-dev libboost-stacktrace-dev libssl-dev openssl
  # engine: downloads and requests
  libcurl4-openssl-dev libjsoncpp-dev libcpp-httplib-dev ca-certificates
  # engine: script packages (zip archives; the build packs them with zip)
  libzip-dev zip unzip
  # engine: media
  ffmpeg libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libmp3lame-dev
  # engine: DASH manifests
  libxml2-dev
  # engine: site scripts (embedded CPython 3.11; yt-dlp provides the yt_dlp module)
  python3-dev yt-dlp
  # benchmarks: peer tools and measuring
  lame time libxml2-utils
  # application: the public suffix list that binds cookies to their sites
  libpsl-dev
  # application: Qt 5 core, SQLite driver (and SQLite's own interface, which
  # reads the library's rows), SVG pictures, the font family the interface is
  # drawn in (DejaVu Sans); the D-Bus daemon and sqlite3 command its tests and
  # benchmarks use
  qtbase5-dev libqt5sql5-sqlite libsqlite3-dev libqt5svg5 fonts-dejavu-core dbus-daemon sqlite3 openssl
  # tests that read numbers under a decimal-comma locale
  locales
  # tests that set the wall clock back and forward under a running download
  libfaketime
  # tests on a disk that fails chosen operations: a FUSE pass-through in
  # Python (fusepy, on libfuse 2) and the FUSE tools
  python3-fusepy fuse3
  # application: the browser profile's cookie store (QtWebEngine) and the
  # virtual display its test lane runs on (xvfb-run needs xauth)
  qtwebengine5-dev xvfb xauth
  # application windows: widgets, the build's SVG-to-PNG renderer, the
  # compositor check of the shadow band; the screenshot check runs under Xvfb
  libqt5svg5-dev libqt5x11extras5-dev xvfb xauth
  # the screenshot check's run under a window manager (edge resizing through it)
  openbox libxcb1-dev
)

# The German locale those tests switch to; made once.
ensure_test_locale() {
  if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    $sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8 || true
  fi
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  ensure_test_locale
  exit 0
fi

echo "deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
ensure_test_locale
