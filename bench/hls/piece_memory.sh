#!/usr/bin/env bash
# Memory of very long piece lists, through downloadFile as the application
# calls it. A loopback server (Python's http.server) serves the list and
# answers every piece 404, so each run ends soon after the list was read and
# its peak is the memory of the list itself.
#
#   HLS playlist of 1,600,000 pieces (about 30 MB, under the 32 MiB cap):
#     past the piece bound: fails with its code, without fetching a piece
#   HLS playlist of 190,000 pieces (under the bound):
#     peak memory per piece above a 10-piece playlist's     target <= 450 bytes
#   DASH manifest of 900,000 SegmentURLs (about 27 MB):
#     past the piece bound: fails with its code
#   DASH manifest of 190,000 SegmentURLs:
#     peak memory per SegmentURL above a 10-piece manifest's target <= 700 bytes
#     (the peak is the manifest read, while its node tree and its element
#     model are both held; the pieces listed afterwards take less)
#
# Usage: bench/hls/piece_memory.sh [build-dir]   (default: build-bench)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib.sh
. "$root/bench/lib.sh"
build_bench "${1:-}" piece_memory_bench
driver=$build/bench/hls/piece_memory_bench
work=$build/bench-piece-memory
mkdir -p "$work/www"
HLS_BYTES_PER_PIECE_TARGET=450
DASH_BYTES_PER_PIECE_TARGET=700
TOO_MANY_PIECES=3016

for n in 10 190000 1600000; do
  [ -s "$work/www/hls$n.m3u8" ] || "$driver" gen hls "$n" "$work/www/hls$n.m3u8"
done
for n in 10 190000 900000; do
  [ -s "$work/www/dash$n.mpd" ] || "$driver" gen dash "$n" "$work/www/dash$n.mpd"
done

serve_folder "$work/www" hls10.m3u8

run() {  # run <hls|dash> <list file>: sets $out to the driver's line
  rm -rf "$work/out"
  mkdir -p "$work/out"
  out=$("$driver" "$1" "http://127.0.0.1:$port/$2" "$work/out/clip.mp4" 2>/dev/null)
  echo "  $2: $out"
}
kib_of() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }

per_piece() {  # per_piece <kind> <base file> <file> <pieces> <target>
  local base big
  run "$1" "$2"
  base=$(kib_of "$out" peak_kib)
  run "$1" "$3"
  big=$(kib_of "$out" peak_kib)
  check "$1: peak bytes per piece, $4 pieces" \
    "$(awk -v a="$big" -v b="$base" -v n="$4" 'BEGIN { printf "%.0f", (a - b) * 1024 / n }')" \
    "$5"
}

check_bound_code() {  # check_bound_code <label>: the last run ended with the bound's code
  local code verdict=ok
  code=$(kib_of "$out" code)
  if [ "$code" != "$TOO_MANY_PIECES" ]; then
    verdict=MISSED
    misses=$((misses + 1))
  fi
  printf "  %-52s %8s  (target = %s) %s\n" "$1" "$code" "$TOO_MANY_PIECES" "$verdict"
}

echo "HLS"
per_piece hls hls10.m3u8 hls190000.m3u8 190000 "$HLS_BYTES_PER_PIECE_TARGET"
run hls hls1600000.m3u8
check_bound_code "hls: 1.6M pieces, end code"
report "hls: 1.6M pieces, peak KiB" "$(kib_of "$out" peak_kib)"
echo "DASH"
per_piece dash dash10.mpd dash190000.mpd 190000 "$DASH_BYTES_PER_PIECE_TARGET"
run dash dash900000.mpd
check_bound_code "dash: 900k SegmentURLs, end code"
report "dash: 900k SegmentURLs, peak KiB" "$(kib_of "$out" peak_kib)"
finish
