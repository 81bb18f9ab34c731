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
  # engine: media
  ffmpeg libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libmp3lame-dev
  # engine: DASH manifests
  libxml2-dev
  # benchmarks: peer tools and measuring
  lame time libxml2-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
