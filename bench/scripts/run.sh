#!/usr/bin/env bash
# Script bridge benchmarks: a parse through the embedded interpreter and our
# site scripts beside yt-dlp's own command (Debian's /usr/bin/python3 -m
# yt_dlp -J) on the same loopback page. Prints every figure and the ratio
# ours/CLI; exits non-zero when a target is missed.
#
#   warm parse   parseUtubedlUrl, 2nd to 100th call, mean    target <= 0.3x the CLI's wall time
#   cold start   interpreter start + scripts + first answer   reported (ratio to the CLI)
#   memory       peak RSS after 100 parses / after 10         target <= 1.10
#
# Usage: bench/scripts/run.sh [build-dir]   (default: build-bench)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target scripts_bench >/dev/null
driver=$build/bench/scripts/scripts_bench

WARM_TARGET=0.3
MEMORY_TARGET=1.10
PARSES=100
misses=0
work=$(mktemp -d /tmp/fetchora-scripts-bench.XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=../lib.sh
. "$root/bench/lib.sh"

# The page: a <video> with two sources, as a small site would serve it.
www=$work/www
mkdir -p "$www" "$work/root/.kavel/youtubedl3" "$work/app"
head -c 200000 /dev/urandom >"$www/v360.mp4"
cp "$www/v360.mp4" "$www/v720.mp4"
cat >"$www/watch.html" <<'HTML'
<html><head><meta property="og:title" content="Bench clip"></head><body>
<video controls><source src="/v360.mp4" type="video/mp4" label="360p">
<source src="/v720.mp4" type="video/mp4" label="720p"></video></body></html>
HTML
cp -r "$root/sitescripts/." "$work/root/.kavel/youtubedl3/"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
/usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$www" "$port" >/dev/null 2>&1 &
server_pid=$!
link="http://127.0.0.1:$port/watch.html"
for _ in $(seq 100); do
  curl -sf -o /dev/null "$link" 2>/dev/null && break
  sleep 0.1
done

# The CLI: fastest of three runs.
cli=""
for _ in 1 2 3; do
  timed cli /usr/bin/python3 -m yt_dlp -J --no-cache-dir "$link"
  if less "$wall" "$cli"; then cli=$wall; fi
done

timed ours "$driver" "$work/root\"$work/app/" "$link" "$PARSES"
first_ms=$(awk '$1 == "first_ms" { print $2 }' "$work/ours.out")
warm_ms=$(awk '$1 == "warm_ms" { print $2 }' "$work/ours.out")
hwm10=$(awk '$1 == "hwm10_kib" { print $2 }' "$work/ours.out")
hwm100=$(awk '$1 == "hwm100_kib" { print $2 }' "$work/ours.out")
cli_ms=$(awk -v w="$cli" 'BEGIN { printf "%.1f", w * 1000 }')

echo "script bridge, $PARSES parses of $link"
report "yt-dlp -J (CLI), ms" "$cli_ms"
report "first answer incl. interpreter start, ms" "$first_ms"
report "cold start / CLI" "$(ratio "$first_ms" "$cli_ms")"
report "warm parse, mean ms" "$warm_ms"
check "warm parse / CLI" "$(ratio "$warm_ms" "$cli_ms")" "$WARM_TARGET"
report "peak RSS after 10 parses, KiB" "$hwm10"
report "peak RSS after $PARSES parses, KiB" "$hwm100"
check "peak RSS after $PARSES / after 10" "$(ratio "$hwm100" "$hwm10")" "$MEMORY_TARGET"
finish
