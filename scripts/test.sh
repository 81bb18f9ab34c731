#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
# Usage: scripts/test.sh [--sanitize=address|thread] [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

build_args=()
ctest_args=()
for arg in "$@"; do
  case "$arg" in
    --sanitize=*) build_args+=("$arg") ;;
    *) ctest_args+=("$arg") ;;
  esac
done

scripts/deps.sh
dir=$(scripts/build.sh "${build_args[@]}" | tail -n 1)

case "${build_args[*]:-}" in
  *thread*) export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ;;
  *address*) export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" ;;
esac

cd "$dir"
exec ctest --output-on-failure --parallel "$(nproc)" "${ctest_args[@]}"
