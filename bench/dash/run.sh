#!/usr/bin/env bash
# DASH manifest benchmarks: our reader (openMpdBuffer: XML reader, node tree,
# element model, echo off) beside a bare libxml2 text-reader pass that reads
# every name, attribute and text of the same text, and beside xmllint's DOM.
#
#   time      generated manifests with 20k and 200k SegmentURLs and one with
#             a 100k-entry SegmentTimeline; best of 3 reads each side
#             ours / bare xmlTextReader pass                        target <= 5x
#   memory    heap retained by the model per SegmentURL (mallinfo2)  target <= 0.6 KB
#             and below xmllint --noout's DOM per SegmentURL (RSS)
#             peak RSS during the read / retained heap               target <= 2.5x
#             (the timeline manifest's memory figures are printed, not judged:
#             the targets are per SegmentURL)
#
#   pieces    200 pieces of about 20 KB from nginx on 127.0.0.1 through
#             downloadFile with the DASH flag beside a sequential curl HEAD +
#             GET of each piece (the floor for one piece at a time): pieces
#             per second and the time per piece are reported
#             ours / curl (pieces per second)                      target >= 0.5x
#   chunk     one 100 MB link read through a segment's chunk download and
#             SyncedBlockStream beside curl -o /dev/null        target >= 0.8x
#
# Usage: bench/dash/run.sh [build-dir]   (default: build-bench)
# Inputs are generated once by the driver and kept in the build folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib.sh
. "$root/bench/lib.sh"
build_bench "${1:-}" dash_bench dash_download_bench
driver=$build/bench/dash/dash_bench
driver_dl=$build/bench/dash/dash_download_bench
kept_folders dash

TIME_TARGET=5
KB_PER_URL_TARGET=0.6
PEAK_TARGET=2.5

make_input() {  # make_input <name> <kind> <count>
  if [ ! -s "$inputs/$1.mpd" ]; then
    echo "making $1.mpd ..." >&2
    "$driver" gen "$2" "$3" "$inputs/$1.mpd.tmp"
    mv "$inputs/$1.mpd.tmp" "$inputs/$1.mpd"
  fi
}
make_input list20k list 20000
make_input list200k list 200000
make_input timeline100k timeline 100000
make_input tiny list 1

# field <file> <key>: a key=value figure printed by the driver.
field() { tr ' ' '\n' <"$1" | sed -n "s/^$2=//p" | head -1; }

timed xmllint-tiny xmllint --noout "$inputs/tiny.mpd"
xmllint_base_kib=$kib

echo "DASH manifest reading (best of 3 reads each; seconds; echo off)"
for spec in list20k:20000:SegmentURL:SegmentURLs list200k:200000:SegmentURL:SegmentURLs \
  timeline100k:100000:S-entry:S-entries; do
  IFS=: read -r name count unit units <<<"$spec"
  echo "$name ($count $units, $(stat -c %s "$inputs/$name.mpd") bytes):"
  timed "bare-$name" "$driver" bare "$inputs/$name.mpd"
  timed "ours-$name" "$driver" ours "$inputs/$name.mpd" "$count"
  bare_secs=$(field "$work/bare-$name.out" seconds)
  ours_secs=$(field "$work/ours-$name.out" seconds)
  report "bare xmlTextReader seconds" "$bare_secs"
  report "ours seconds" "$ours_secs"
  check "ours/bare" "$(ratio "$ours_secs" "$bare_secs")" "$TIME_TARGET"

  per_kb=$(awk -v b="$(field "$work/ours-$name.out" retained_bytes_per_element)" \
    'BEGIN { printf "%.3f", b / 1024 }')
  peak=$(field "$work/ours-$name.out" peak_over_retained)
  if [ "$unit" = SegmentURL ]; then
    timed "xmllint-$name" xmllint --noout "$inputs/$name.mpd"
    lint_kb=$(awk -v k="$kib" -v b="$xmllint_base_kib" -v n="$count" \
      'BEGIN { printf "%.3f", (k - b) / n }')
    report "xmllint --noout DOM KB per $unit (RSS)" "$lint_kb"
    check "ours retained KB per $unit" "$per_kb" "$KB_PER_URL_TARGET"
    check "ours retained KB per $unit, against xmllint" "$per_kb" "$lint_kb"
    check "ours peak RSS / retained heap" "$peak" "$PEAK_TARGET"
  else
    report "ours retained KB per $unit" "$per_kb"
    report "ours peak RSS / retained heap" "$peak"
  fi
done

echo "== DASH downloads from nginx on 127.0.0.1"
CHUNK_TARGET=0.8
PIECES_TARGET=0.5
PIECES=200
temporary_work dash
www=$work/www
mkdir -p "$www/p" "$work/out"
port=$(free_port)
start_nginx 2 <<NGINX
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  server { listen 127.0.0.1:$port; root $www; }
NGINX
base=http://127.0.0.1:$port

# One short video cut into 200 self-contained MP4 pieces of about 20 KB.
ff -f lavfi -i "testsrc=size=320x240:rate=25:duration=$PIECES" -c:v libx264 -preset ultrafast \
  -b:v 160k -maxrate 160k -bufsize 160k -g 25 -keyint_min 25 -sc_threshold 0 \
  -f segment -segment_time 1 -segment_format mp4 -reset_timestamps 1 "$www/p/v%03d.mp4"
{
  echo '<MPD><Period><AdaptationSet contentType="video"><Representation height="120">'
  echo '<SegmentList duration="1">'
  for f in "$www"/p/v*.mp4; do echo "<SegmentURL media=\"$(basename "$f")\"/>"; done
  echo '</SegmentList></Representation></AdaptationSet></Period></MPD>'
} >"$www/p/index.mpd"
chmod -R a+rX "$www"
count=$(find "$www/p" -name 'v*.mp4' | wc -l)
bytes=$(cat "$www"/p/v*.mp4 | wc -c)
report "pieces, average KB" "$(awk -v b="$bytes" -v n="$count" 'BEGIN { printf "%.1f", b / n / 1024 }')"

start=$(now)
for f in "$www"/p/v*.mp4; do
  name=$(basename "$f")
  curl -sfI -o /dev/null "$base/p/$name"
  curl -sf -o /dev/null "$base/p/$name"
done
curl_secs=$(seconds_since "$start")
"$driver_dl" pieces "$base/p/index.mpd" "$work/out/pieces.mp4" >"$work/pieces.txt" || true
ours_secs=$(field "$work/pieces.txt" secs)
[ "$(field "$work/pieces.txt" code)" = 0 ] || miss "the pieces download failed"
report "curl HEAD+GET pieces per second" "$(ratio "$count" "$curl_secs")"
report "ours pieces per second" "$(ratio "$count" "$ours_secs")"
check_min "ours / curl (pieces per second)" "$(ratio "$curl_secs" "$ours_secs")" "$PIECES_TARGET"
report "ours seconds per piece" "$(ratio "$ours_secs" "$count")"

head -c 104857600 /dev/urandom >"$www/big.bin"
chmod a+r "$www/big.bin"
start=$(now)
curl -sf -o /dev/null "$base/big.bin"
curl_secs=$(seconds_since "$start")
"$driver_dl" chunk "$base/big.bin" >"$work/chunk.txt" || true
ours_secs=$(field "$work/chunk.txt" secs)
[ "$(field "$work/chunk.txt" bytes)" = 104857600 ] || miss "the chunk read came short"
report "curl 100 MB seconds" "$curl_secs"
report "chunk 100 MB seconds" "$ours_secs"
check_min "chunk throughput / curl's" "$(ratio "$curl_secs" "$ours_secs")" "$CHUNK_TARGET"

finish
