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
# Usage: bench/dash/run.sh [build-dir]   (default: build-bench)
# Inputs are generated once by the driver and kept in the build folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$root/build-bench}")
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target dash_bench >/dev/null
driver=$build/bench/dash/dash_bench
inputs=$build/bench-dash/inputs
work=$build/bench-dash/work
mkdir -p "$inputs"
rm -rf "$work"
mkdir -p "$work"

TIME_TARGET=5
KB_PER_URL_TARGET=0.6
PEAK_TARGET=2.5
misses=0
# shellcheck source=../lib.sh
. "$root/bench/lib.sh"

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

finish
