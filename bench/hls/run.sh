#!/usr/bin/env bash
# HLS download benchmark: our VOD download and merge beside the ffmpeg
# command, both reading the same playlist from nginx on 127.0.0.1. Prints
# every figure, each run's too, and the ratios against ffmpeg; exits
# non-zero when a target is missed.
#
#   300 two-second H.264/AAC MPEG-TS pieces (about 60 MB)
#     ours: downloadFile with the HLS flag (hls_bench)
#     peer: ffmpeg -i http://.../index.m3u8 -c copy out.mp4
#     wall time ours/ffmpeg                                  target <= 1.5
#     wall time ours/(ffmpeg, then a sync of its output)     target <= 1.2
#       ours reports done only once the output is on the disk; the peer
#       that does the same is ffmpeg followed by a sync of what it wrote,
#       and that is the comparison that counts
#     peak resident memory ours/ffmpeg                       target <= 1.5
#     A/V start offset, ours against ffmpeg's output         target <= one frame
#     largest time-stamp gap or overlap at any join, ours    target <= one frame
#
#     output of an earlier build's driver (REFERENCE=<its hls_bench>, when
#     given) byte-identical to ours
#
#   the same stream's last stage stopped at its first progress report
#     (hls_stop_bench): the join of a video and an audio playlist, and the
#     MP3 conversion, each cancelled and shut down
#     seconds the work goes on                               target <= 1
#     reports of the download after the cancel returned      target 0
#
# Usage: [RUNS=n] [REFERENCE=driver] bench/hls/run.sh [build-dir]   (default: build-bench)
# RUNS (default 1) runs each side n times, alternating, prints every run
# with its ratios and judges the fastest run of each. On a machine busy
# with other work the figures of one run say little: compare ours and
# ffmpeg within the same run, over several runs, and note the load. nginx-light and time are installed from Debian when
# missing. The stream is made once with ffmpeg from lavfi sources and kept in
# the build folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib.sh
. "$root/bench/lib.sh"
need_tools /usr/sbin/nginx:nginx-light /usr/bin/time:time
build_bench "${1:-}" hls_bench hls_stop_bench media_tools_bench
driver=$build/bench/hls/hls_bench
stopper=$build/bench/hls/hls_stop_bench
stamps=$build/bench/media_tools/media_tools_bench
inputs=$build/bench-hls/inputs

RUNS=${RUNS:-1}
WALL_TARGET=1.5
SYNCED_WALL_TARGET=1.2
MEMORY_TARGET=1.5
STOP_TARGET=1.0  # seconds a cancelled join or conversion goes on
FRAME_MS=40  # the source runs at 25 frames per second

temporary_work hls
mkdir -p "$inputs"

# 10 minutes of 640x360 H.264 with a keyframe every 2 s and AAC, cut by
# ffmpeg's hls muxer into 300 pieces.
if [ ! -s "$inputs/hls/index.m3u8" ]; then
  echo "making the stream ..." >&2
  rm -rf "$inputs/hls" "$inputs/hls.tmp"
  mkdir -p "$inputs/hls.tmp"
  ff -f lavfi -i "testsrc2=size=640x360:rate=25:duration=600" \
    -f lavfi -i "aevalsrc=0.3*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=44100:d=600" \
    -c:v libx264 -preset veryfast -b:v 700k -maxrate 700k -bufsize 1400k -g 50 -keyint_min 50 \
    -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 96k -ac 2 \
    -f hls -hls_time 2 -hls_list_size 0 -hls_segment_filename "$inputs/hls.tmp/piece%03d.ts" \
    "$inputs/hls.tmp/index.m3u8"
  mv "$inputs/hls.tmp" "$inputs/hls"
fi
chmod -R a+rX "$inputs"
count=$(grep -c '^piece' "$inputs/hls/index.m3u8")
bytes=$(cat "$inputs/hls"/piece*.ts | wc -c)

port=$(free_port)
start_nginx 2 <<CONF
  access_log off;
  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  keepalive_requests 100000;
  server { listen 127.0.0.1:$port; root $inputs; }
CONF
playlist=http://127.0.0.1:$port/hls/index.m3u8

peer_secs="" synced_secs="" ours_secs="" peer_kib="" ours_kib=""
echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((i = 0; i < RUNS; i++)); do
  rm -f "$work/ffmpeg.mp4"
  timed ffmpeg ffmpeg -nostdin -hide_banner -loglevel error -y -i "$playlist" -c copy \
    "$work/ffmpeg.mp4"
  run_peer=$wall
  if less "$wall" "$peer_secs"; then peer_secs=$wall; fi
  if [ -z "$peer_kib" ] || [ "$kib" -lt "$peer_kib" ]; then peer_kib=$kib; fi
  rm -f "$work/ffmpeg-synced.mp4"
  # The output on the disk before the command ends, as ours is before done.
  timed ffmpeg-synced bash -c 'ffmpeg -nostdin -hide_banner -loglevel error -y -i "$1" -c copy \
    "$2" && sync "$2"' ffmpeg-synced "$playlist" "$work/ffmpeg-synced.mp4"
  run_synced=$wall
  if less "$wall" "$synced_secs"; then synced_secs=$wall; fi
  rm -f "$work/ffmpeg-synced.mp4"
  rm -rf "$work/ours.mp4" "$work/ours"
  timed ours "$driver" "$playlist" "$work/ours.mp4"
  if less "$wall" "$ours_secs"; then ours_secs=$wall; fi
  if [ -z "$ours_kib" ] || [ "$kib" -lt "$ours_kib" ]; then ours_kib=$kib; fi
  printf "  run %d: ours %s s, ffmpeg %s s, ffmpeg + sync %s s: ours/ffmpeg %s, ours/(ffmpeg + sync) %s (load %s)\n" \
    $((i + 1)) "$wall" "$run_peer" "$run_synced" "$(ratio "$wall" "$run_peer")" \
    "$(ratio "$wall" "$run_synced")" "$(cut -d' ' -f1 /proc/loadavg)"
done

echo "HLS VOD download, $count pieces, $bytes bytes, from nginx on 127.0.0.1 (fastest of $RUNS run(s))"
report "ffmpeg seconds" "$peer_secs"
report "ffmpeg, then sync of its output, seconds" "$synced_secs"
report "ours seconds" "$ours_secs"
report "ffmpeg peak KiB" "$peer_kib"
report "ours peak KiB" "$ours_kib"
report "ffmpeg output bytes" "$(stat -c %s "$work/ffmpeg.mp4")"
report "ours output bytes" "$(stat -c %s "$work/ours.mp4")"
check "wall time ours/ffmpeg" "$(ratio "$ours_secs" "$peer_secs")" "$WALL_TARGET"
check "wall time ours/(ffmpeg + sync)" "$(ratio "$ours_secs" "$synced_secs")" "$SYNCED_WALL_TARGET"
check "peak memory ours/ffmpeg" "$(ratio "$ours_kib" "$peer_kib")" "$MEMORY_TARGET"

report "ours output sha256" "$(sha256sum "$work/ours.mp4" | cut -c1-16)"
if [ -n "${REFERENCE:-}" ]; then
  timed reference "$REFERENCE" "$playlist" "$work/reference.mp4"
  report "reference seconds" "$wall"
  if cmp -s "$work/reference.mp4" "$work/ours.mp4"; then
    echo "  output identical to the reference driver's                       ok"
  else
    echo "  output differs from the reference driver's                  MISSED"
    misses=$((misses + 1))
  fi
fi

"$stamps" stamps "$work/ffmpeg.mp4" >"$work/ffmpeg.stamps"
"$stamps" stamps "$work/ours.mp4" >"$work/ours.stamps"
stamps_report ffmpeg "$work/ffmpeg.stamps" "$work/ours.stamps" "$FRAME_MS"

# A cancel, and the program's shut-down, at the first progress report of the
# last stage of the 10 minutes: the join (the stream as the video playlist
# and, through a second name, as the audio playlist) and the MP3
# conversion. The work stops within a second, and nothing more of the
# download is reported once the cancel has returned.
echo "Stopping the last stage of the same download"
ln -sfn hls "$inputs/hls-audio"
for stage in join mp3; do
  for how in cancel shutdown; do
    name=stop-$stage-$how
    if [ "$stage" = join ]; then
      args=("$playlist;http://127.0.0.1:$port/hls-audio/index.m3u8" "$work/$name.mp4" 6 720)
    else
      args=("$playlist" "$work/$name.mp3" 5 128)
    fi
    timed "$name" "$stopper" "${args[@]}" "$how"
    check "$stage, $how: seconds the work went on" "$(field "$work/$name.out" seconds)" \
      "$STOP_TARGET"
    if [ "$how" = cancel ]; then
      check "$stage, $how: reports after the cancel" "$(field "$work/$name.out" reports)" 0
    fi
  done
done

finish
