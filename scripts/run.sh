#!/usr/bin/env bash
# Installs what is missing, builds the program (the engine, its script
# update folder and info/ come with it; tests and benchmarks do not) and
# starts Fetchora from the build tree. Usage: scripts/run.sh [arguments for the program]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
dir=$(scripts/build.sh --target=Fetchora | tail -n 1)
program="$dir/app/bin/Fetchora"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display; start it on a virtual one with: xvfb-run -a $program" >&2
  exit 1
fi
exec "$program" "$@"
