#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [--sanitize=address|thread] [--target=NAME ...]
# Plain builds go to build/, sanitizer builds to build-asan/ or build-tsan/.
# Without --target everything is built (tests and benchmarks included).
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
targets=()
for arg in "$@"; do
  case "$arg" in
    --sanitize=address|--sanitize=thread) sanitize="${arg#--sanitize=}" ;;
    --target=?*) targets+=(--target "${arg#--target=}") ;;
    *) echo "usage: $0 [--sanitize=address|thread] [--target=NAME ...]" >&2; exit 2 ;;
  esac
done

case "$sanitize" in
  address) dir=build-asan ;;
  thread) dir=build-tsan ;;
  *) dir=build ;;
esac

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" "${generator[@]}" -DFETCHORA_SANITIZE="$sanitize" >/dev/null
fi
cmake --build "$dir" --parallel "$(nproc)" "${targets[@]}"
echo "$dir"
