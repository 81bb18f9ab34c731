#!/usr/bin/env bash
# Media benchmarks: our audio conversion and join beside the ffmpeg command
# on the same inputs. Prints every figure and the ratio
# ours/ffmpeg; exits non-zero when a target is missed.
#
#   convert  10 min stereo AAC 128k -> MP3 128k          target <= 1.2x ffmpeg
#   join     10 min 720p H.264 + AAC (5-byte extradata)   target <= 1.2x ffmpeg -c copy
#   join     the same with 2-byte AAC (converted first)   reported only
#   memory   peak of each job at 40 min / at 10 min       target <= 1.25 (flat)
#
# Usage: bench/media/run.sh [build-dir]   (default: build-bench)
# Inputs are made once with ffmpeg from lavfi sources and kept in the build
# folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib.sh
. "$root/bench/lib.sh"
build_bench "${1:-}" media_bench
driver=$build/bench/media/media_bench
kept_folders media

SPEED_TARGET=1.2
MEMORY_TARGET=1.25
JOIN_GROWTH_TARGET=1.5

# once <output> <function> [args]: makes a cached input (the function writes
# "$out.tmp"), moved into place only when complete.
once() {
  local out=$1
  shift
  [ -s "$out" ] && return 0
  echo "making $(basename "$out") ..." >&2
  "$@" "$out.tmp"
  mv "$out.tmp" "$out"
}

audio10() {
  ff -f lavfi -i "aevalsrc=0.3*sin(2*PI*440*t)+0.1*(random(0)-0.5)|0.3*sin(2*PI*660*t)+0.1*(random(1)-0.5):s=44100:d=600" \
    -c:a aac -b:a 128k -f mp4 "$1"
}
video10() {
  ff -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=600" -c:v libx264 -preset ultrafast \
    -b:v 2M -maxrate 2M -bufsize 4M -pix_fmt yuv420p -f mp4 "$1"
}
# The same AAC through ADTS and back: MP4 then holds the 2-byte config.
two_byte() {  # two_byte <source> <output>
  ff -i "$1" -c copy -f adts "$2.adts"
  ff -i "$2.adts" -c copy -f mp4 "$2"
  rm -f "$2.adts"
}
four_times() {  # four_times <source> <output>
  local list=$2.txt
  printf "file '%s'\n" "$1" "$1" "$1" "$1" >"$list"
  ff -f concat -safe 0 -i "$list" -c copy -f mp4 "$2"
  rm -f "$list"
}

once "$inputs/a5-10.m4a" audio10
once "$inputs/v-10.mp4" video10
once "$inputs/a2-10.m4a" two_byte "$inputs/a5-10.m4a"
once "$inputs/a5-40.m4a" four_times "$inputs/a5-10.m4a"
once "$inputs/v-40.mp4" four_times "$inputs/v-10.mp4"
once "$inputs/a2-40.m4a" two_byte "$inputs/a5-40.m4a"

seconds() { report "$1 CPU s (wall s)" "$2 ($3)"; }

# One measurement each; the jobs replace and remove their inputs, so ours
# work on fresh copies.
ff_convert() {
  timed ffmpeg-convert ffmpeg -nostdin -hide_banner -loglevel error -y -i "$inputs/a5-$1.m4a" \
    -vn -c:a libmp3lame -b:a 128k -threads 1 "$work/ff.mp3"
  rm -f "$work/ff.mp3"
}
ff_join() {
  timed ffmpeg-join ffmpeg -nostdin -hide_banner -loglevel error -y -i "$inputs/v-$1.mp4" \
    -i "$inputs/a5-$1.m4a" -map 0:v:0 -map 1:a:0 -c copy "$work/ff.mp4"
  rm -f "$work/ff.mp4"
}
ours_convert() {
  cp "$inputs/a5-$1.m4a" "$work/a.m4a"
  timed "ours-convert-$1" "$driver" convert "$work/a.m4a"
  rm -f "$work/a.m4a" "$work/a.m4a.mp3"
}
ours_join() {
  cp "$inputs/v-$1.mp4" "$work/v.mp4"
  cp "$inputs/a$2-$1.m4a" "$work/a.m4a"
  timed "ours-join$2-$1" "$driver" combine "$work/v.mp4" "$work/a.m4a"
  rm -f "$work/v.mp4" "$work/a.m4a"
}

# compare <peer command> -- <our command>: ROUNDS rounds, peer and ours in
# turn; keeps the fastest of each (other load on the machine only ever adds
# time). Sets peer_s/peer_wall, ours_s/ours_wall/ours_kib.
ROUNDS=3
compare() {
  local peer=() ours=() i
  while [ "$1" != "--" ]; do peer+=("$1"); shift; done
  shift
  ours=("$@")
  peer_s=""; ours_s=""
  for i in $(seq "$ROUNDS"); do
    if [ ${#peer[@]} -gt 0 ]; then
      "${peer[@]}"
      if less "$cpu" "$peer_s"; then
        peer_s=$cpu; peer_wall=$wall
      fi
    fi
    "${ours[@]}"
    ours_kib=$kib
    if less "$cpu" "$ours_s"; then
      ours_s=$cpu; ours_wall=$wall
    fi
  done
}

echo "Media benchmarks (CPU seconds, wall in brackets; fastest of $ROUNDS interleaved rounds)"

echo "convertVideoToMp3, 10 min stereo AAC 128k -> MP3 128k:"
compare ff_convert 10 -- ours_convert 10
seconds "ffmpeg -c:a libmp3lame -threads 1" "$peer_s" "$peer_wall"
seconds "ours" "$ours_s" "$ours_wall"
check "ours/ffmpeg" "$(ratio "$ours_s" "$peer_s")" "$SPEED_TARGET"
ours_convert_10_kib=$ours_kib

echo "combineVideo, 10 min 720p H.264 + 5-byte AAC (copied):"
compare ff_join 10 -- ours_join 10 5
ff_join_s=$peer_s
seconds "ffmpeg -c copy" "$peer_s" "$peer_wall"
seconds "ours" "$ours_s" "$ours_wall"
check "ours/ffmpeg" "$(ratio "$ours_s" "$peer_s")" "$SPEED_TARGET"
ours_join5_10_kib=$ours_kib

echo "combineVideo, same video + 2-byte AAC (converted to AAC, then joined):"
compare -- ours_join 10 2
seconds "ours" "$ours_s" "$ours_wall"
report "ours/ffmpeg -c copy (reported, no target)" "$(ratio "$ours_s" "$ff_join_s")"
ours_join2_10_kib=$ours_kib

echo "Peak memory, 10 min -> 40 min (KiB):"
ff_join 10
ff_join_10_kib=$kib
ff_join 40
ff_growth=$((kib - ff_join_10_kib))
report "ffmpeg -c copy  $ff_join_10_kib -> $kib, growth" "$ff_growth"
ours_convert 40
check "convert  $ours_convert_10_kib -> $kib, ratio" "$(ratio "$kib" "$ours_convert_10_kib")" "$MEMORY_TARGET"
ours_join 40 5
check "join 5-byte  $ours_join5_10_kib -> $kib, growth/ffmpeg's" \
  "$(ratio $((kib - ours_join5_10_kib)) "$ff_growth")" "$JOIN_GROWTH_TARGET"
ours_join 40 2
check "join 2-byte  $ours_join2_10_kib -> $kib, growth/ffmpeg's" \
  "$(ratio $((kib - ours_join2_10_kib)) "$ff_growth")" "$JOIN_GROWTH_TARGET"

finish
