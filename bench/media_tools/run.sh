#!/usr/bin/env bash
# Media tools benchmarks: our piece merge and our LAME encoder instances
# beside the ffmpeg concat command and the lame command, on the same inputs,
# one run each. Prints every figure and the ratio ours/peer; exits non-zero
# when a target is missed.
#
#   merge  300 two-second H.264/AAC MPEG-TS pieces into MP4
#          vs ffmpeg -f concat -safe 0 -i list.txt -c copy out.mp4    target <= 1.5x
#          largest time-stamp gap or overlap between packets (piece
#          boundaries included), ours                               target <= one frame
#          audio/video start offset, ours against the concat output  target <= one frame
#   lame   10 min of 44.1 kHz stereo 16-bit PCM in 64 KiB blocks
#          vs lame -q 2 on the same PCM                               target <= 1.2x
#
# Usage: [RUNS=n] bench/media_tools/run.sh [build-dir]   (default: build-bench)
# RUNS (default 1) runs each side n times, alternating, and keeps the
# fastest run of each: on a busy machine a single run can be off by a third.
# Inputs are made once with ffmpeg from lavfi sources and kept in the build
# folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib.sh
. "$root/bench/lib.sh"
build_bench "${1:-}" media_tools_bench
driver=$build/bench/media_tools/media_tools_bench
kept_folders media-tools

RUNS=${RUNS:-1}
MERGE_TARGET=1.5
LAME_TARGET=1.2
FRAME_MS=40  # the source runs at 25 frames per second

# 10 minutes of 720p H.264 with B-frames and a keyframe every 2 s, and AAC.
source_video() {
  ff -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=600" \
    -f lavfi -i "aevalsrc=0.3*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=44100:d=600" \
    -c:v libx264 -preset veryfast -b:v 2M -maxrate 2M -bufsize 4M -g 50 -keyint_min 50 \
    -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2 -f mp4 "$1"
}
if [ ! -s "$inputs/src.mp4" ]; then
  echo "making src.mp4 ..." >&2
  source_video "$inputs/src.mp4.tmp"
  mv "$inputs/src.mp4.tmp" "$inputs/src.mp4"
fi
if [ ! -s "$inputs/pieces/piece299.ts" ]; then
  echo "cutting pieces ..." >&2
  rm -rf "$inputs/pieces"
  mkdir -p "$inputs/pieces"
  ff -i "$inputs/src.mp4" -c copy -f segment -segment_time 2 -segment_format mpegts \
    "$inputs/pieces/piece%03d.ts"
fi
if [ ! -s "$inputs/pcm.s16" ]; then
  echo "making pcm.s16 ..." >&2
  ff -f lavfi -i "aevalsrc=0.3*sin(2*PI*440*t)+0.1*(random(0)-0.5)|0.3*sin(2*PI*660*t)+0.1*(random(1)-0.5):s=44100:d=600" \
    -ac 2 -f s16le "$inputs/pcm.s16.tmp"
  mv "$inputs/pcm.s16.tmp" "$inputs/pcm.s16"
fi

count=$(find "$inputs/pieces" -name 'piece*.ts' | wc -l)
find "$inputs/pieces" -name 'piece*.ts' | sort >"$work/pieces.txt"
sed "s/.*/file '&'/" "$work/pieces.txt" >"$work/list.txt"

# pair <peer-function> <ours-function>: RUNS alternating runs of each;
# the fastest of each in $peer_secs and $ours_secs.
pair() {
  peer_secs=""
  ours_secs=""
  local i
  for ((i = 0; i < RUNS; i++)); do
    "$1"
    if less "$wall" "$peer_secs"; then peer_secs=$wall; fi
    "$2"
    if less "$wall" "$ours_secs"; then ours_secs=$wall; fi
  done
}


echo "Media tools benchmarks (fastest of $RUNS run(s) each; wall seconds)"

echo "MergeVideos, $count two-second H.264/AAC TS pieces into MP4:"
peer_merge() {
  timed ffmpeg-concat ffmpeg -nostdin -hide_banner -loglevel error -y -f concat -safe 0 \
    -i "$work/list.txt" -c copy "$work/concat.mp4"
}
ours_merge() { timed ours-merge "$driver" merge "$work/pieces.txt" "$work/ours.mp4"; }
pair peer_merge ours_merge
ff_merge=$peer_secs
ours_merge=$ours_secs
report "ffmpeg concat seconds" "$ff_merge"
report "ours seconds" "$ours_merge"
check "ours/ffmpeg" "$(ratio "$ours_merge" "$ff_merge")" "$MERGE_TARGET"

"$driver" stamps "$work/concat.mp4" >"$work/concat.stamps"
"$driver" stamps "$work/ours.mp4" >"$work/ours.stamps"
stamps_report concat "$work/concat.stamps" "$work/ours.stamps" "$FRAME_MS"
rm -f "$work/concat.mp4" "$work/ours.mp4"

echo "LAME instances, 10 min 44.1 kHz stereo PCM in 64 KiB blocks:"
peer_lame() {
  timed lame-cli lame --quiet -r -s 44.1 --bitwidth 16 --signed --little-endian -q 2 \
    "$inputs/pcm.s16" "$work/lame.mp3"
}
ours_lame() { timed ours-lame "$driver" lame "$inputs/pcm.s16" "$work/ours.mp3" 44100 2; }
pair peer_lame ours_lame
lame_cli=$peer_secs
ours_lame=$ours_secs
report "lame -q 2 seconds" "$lame_cli"
report "ours seconds" "$ours_lame"
report "lame -q 2 bytes" "$(stat -c %s "$work/lame.mp3")"
report "ours bytes" "$(stat -c %s "$work/ours.mp3")"
check "ours/lame" "$(ratio "$ours_lame" "$lame_cli")" "$LAME_TARGET"

finish
