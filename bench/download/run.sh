#!/usr/bin/env bash
# Download benchmarks: our segmented download beside curl and aria2c, all
# against nginx on 127.0.0.1. Prints every figure and the ratio ours/peer;
# exits non-zero when a target is missed.
#
#   1 GiB, unthrottled      ours (high speed) vs curl -o and aria2c -x16 -s16 -k1M:
#                           targets: wall <= 1.5x curl's (one plain stream is
#                           this machine's limit) and <= aria2c's, CPU (user +
#                           system) <= 1.5x aria2c's, peak memory <= 2x aria2c's
#   200 queued 1 MiB files  ours through the exports, all queued at once with 3 run
#                           slots, vs aria2c -j3 on the same list; target: wall
#                           <= 3x aria2c's
#   400 MB, limit_rate 1m   ours (high speed) vs aria2c -x16 -s16 -k1M; 16 connections
#                           make a limit of 16 MiB/s; target: ours >= 0.9x the limit
#   normal mode             the same server, 48 MiB: average rate within 10% of
#                           the 1,258,291 B/s cap
#   resume                  20 runs killed with SIGKILL at a random moment of the
#                           download, each restarted to completion: 20 of 20
#                           byte-identical (sha256); bytes fetched twice per
#                           trial, target: under 256 KiB in every killed trial.
#                           nginx counts as sent what it has handed to the
#                           socket, and limit_rate lets each request's first
#                           second (a whole 1 MiB window) go at once: a kill in
#                           the millisecond after such a burst leaves it in
#                           the sockets' queues, counted here though no client
#                           ever read it
#
# Usage: bench/download/run.sh [build-dir]   (default: build-bench)
# nginx-light, aria2 and time are installed from Debian when missing. The
# files live in a temporary folder that is removed at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib.sh
. "$root/bench/lib.sh"
need_tools /usr/sbin/nginx:nginx-light aria2c:aria2 curl:curl /usr/bin/time:time
build_bench "${1:-}" download_bench
driver=$build/bench/download/download_bench

temporary_work download
www=$work/www
out=$work/out
mkdir -p "$www" "$out"

fast_port=$(free_port)
slow_port=$(free_port)
while [ "$slow_port" = "$fast_port" ]; do slow_port=$(free_port); done

start_nginx 4 <<EOF
  log_format sent '\$body_bytes_sent';
  access_log $work/access.log sent;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  server { listen 127.0.0.1:$fast_port; root $www; }
  server { listen 127.0.0.1:$slow_port; root $www; limit_rate 1m; }
EOF
fast=http://127.0.0.1:$fast_port
slow=http://127.0.0.1:$slow_port

same_file() {  # same_file <name> <expected> <got>
  if ! cmp -s "$2" "$3"; then
    miss "$1: the downloaded file differs from the served one"
  fi
}

aria=(aria2c -q -x16 -s16 -k1M --allow-overwrite=true --auto-file-renaming=false -d "$out")

echo "== 1 GiB from nginx on 127.0.0.1, unthrottled"
head -c 1073741824 /dev/urandom >"$www/g1.bin"
chmod -R a+rX "$www"
timed curl curl -s -o "$out/g1.curl" "$fast/g1.bin"
curl_wall=$wall curl_cpu=$cpu curl_kib=$kib
same_file curl "$www/g1.bin" "$out/g1.curl"
rm -f "$out/g1.curl"
timed aria "${aria[@]}" -o g1.aria "$fast/g1.bin"
aria_wall=$wall aria_cpu=$cpu aria_kib=$kib
same_file aria2c "$www/g1.bin" "$out/g1.aria"
rm -f "$out/g1.aria"
timed ours "$driver" "$fast/g1.bin" "$out/g1.ours" high
ours_wall=$wall ours_cpu=$cpu ours_kib=$kib
same_file ours "$www/g1.bin" "$out/g1.ours"
rm -f "$out/g1.ours" "$www/g1.bin"
printf "%-8s wall %7.2f s  cpu %6.2f s  peak %7d KiB\n" curl "$curl_wall" "$curl_cpu" "$curl_kib"
printf "%-8s wall %7.2f s  cpu %6.2f s  peak %7d KiB\n" aria2c "$aria_wall" "$aria_cpu" "$aria_kib"
printf "%-8s wall %7.2f s  cpu %6.2f s  peak %7d KiB\n" ours "$ours_wall" "$ours_cpu" "$ours_kib"
cpu_ratio=$(ratio "$ours_cpu" "$aria_cpu")
kib_ratio=$(ratio "$ours_kib" "$aria_kib")
check "wall ours/curl" "$(ratio "$ours_wall" "$curl_wall")" 1.5
check "wall ours/aria2c" "$(ratio "$ours_wall" "$aria_wall")" 1
check "cpu ours/aria2c" "$cpu_ratio" 1.5
check "peak memory ours/aria2c" "$kib_ratio" 2

echo "== 200 queued 1 MiB files, 3 at a time"
queued=200
mkdir -p "$www/q" "$out/q.aria" "$out/q.ours"
: >"$work/q.list"
for i in $(seq 0 $((queued - 1))); do
  head -c 1048576 /dev/urandom >"$www/q/q$i.bin"
  echo "$fast/q/q$i.bin" >>"$work/q.list"
done
chmod -R a+rX "$www"
timed queue_aria aria2c -q -j3 --allow-overwrite=true --auto-file-renaming=false \
  -d "$out/q.aria" -i "$work/q.list"
qaria_wall=$wall
timed queue_ours "$driver" queue "$fast/q" "$queued" "$out/q.ours"
qours_wall=$wall
for i in $(seq 0 $((queued - 1))); do
  cmp -s "$www/q/q$i.bin" "$out/q.aria/q$i.bin" || miss "aria2c: queued file $i differs"
  cmp -s "$www/q/q$i.bin" "$out/q.ours/q$i.bin" || miss "ours: queued file $i differs"
done
rm -rf "$www/q" "$out/q.aria" "$out/q.ours"
printf "%-8s wall %7.2f s\n" aria2c "$qaria_wall"
printf "%-8s wall %7.2f s\n" ours "$qours_wall"
check "queued wall ours/aria2c -j3" "$(ratio "$qours_wall" "$qaria_wall")" 3

echo "== 400 MB, limit_rate 1m per connection (16 connections: 16 MiB/s)"
size400=400000000
limit=$((16 * 1048576))
head -c $size400 /dev/urandom >"$www/m400.bin"
chmod -R a+rX "$www"
timed aria400 "${aria[@]}" -o m400.aria "$slow/m400.bin"
aria_rate=$(awk -v s=$size400 -v w="$wall" 'BEGIN { printf "%.0f", s / w }')
same_file aria2c "$www/m400.bin" "$out/m400.aria"
rm -f "$out/m400.aria"
timed ours400 "$driver" "$slow/m400.bin" "$out/m400.ours" high
ours_rate=$(awk -v s=$size400 -v w="$wall" 'BEGIN { printf "%.0f", s / w }')
same_file ours "$www/m400.bin" "$out/m400.ours"
rm -f "$out/m400.ours" "$www/m400.bin"
limit_ratio=$(ratio "$ours_rate" "$limit")
echo "aria2c $aria_rate B/s  ours $ours_rate B/s  limit $limit B/s"
report "ours/aria2c" "$(ratio "$ours_rate" "$aria_rate")"
check_min "ours/limit" "$limit_ratio" 0.9

echo "== normal mode, 48 MiB from the same server"
size48=50331648
cap=1258291
head -c $size48 /dev/urandom >"$www/m48.bin"
chmod -R a+rX "$www"
timed normal "$driver" "$slow/m48.bin" "$out/m48.normal" normal
normal_rate=$(awk -v s=$size48 -v w="$wall" 'BEGIN { printf "%.0f", s / w }')
same_file "normal mode" "$www/m48.bin" "$out/m48.normal"
rm -f "$out/m48.normal"
cap_ratio=$(ratio "$normal_rate" "$cap")
echo "normal mode $normal_rate B/s  cap $cap B/s"
check_min "normal mode rate/cap" "$cap_ratio" 0.9
check "normal mode rate/cap" "$cap_ratio" 1.1

echo "== resume: 20 runs killed at a random moment, each restarted to completion"
want=$(sha256sum "$www/m48.bin" | cut -d' ' -f1)
identical=0
# The kills fall inside the time one whole download takes here, so that
# every trial is a resume (a run that ends before its kill would fetch the
# finished file again).
rm -f "$out/resume.bin" "$out/resume.bin.new1"
timed resume_whole "$driver" "$slow/m48.bin" "$out/resume.bin" high
whole_wall=$wall
most_twice=0
for trial in $(seq 1 20); do
  target=$out/resume.bin
  rm -f "$target" "$target.new1"
  : >"$work/access.log"
  "$driver" "$slow/m48.bin" "$target" high >/dev/null 2>&1 &
  pid=$!
  # Somewhere between a tenth and nine tenths of the whole download.
  sleep "$(awk -v r=$RANDOM -v w="$whole_wall" 'BEGIN { printf "%.3f", w * (0.1 + r / 32767 * 0.8) }')"
  killed=no
  if kill -9 "$pid" 2>/dev/null; then killed=yes; fi
  wait "$pid" 2>/dev/null || true
  # nginx logs an aborted answer once it notices the closed connection.
  sleep 2
  if ! "$driver" "$slow/m48.bin" "$target" high >/dev/null 2>"$work/resume.err"; then
    cat "$work/resume.err" >&2
  fi
  sleep 0.5
  got=$(sha256sum "$target" 2>/dev/null | cut -d' ' -f1 || true)
  sent=$(awk '{ s += $1 } END { printf "%.0f", s }' "$work/access.log")
  twice=$((sent - size48))
  if [ "$got" = "$want" ]; then
    identical=$((identical + 1))
    verdict=identical
  else
    verdict=DIFFERENT
  fi
  printf "trial %2d  killed %-3s  %s  fetched twice %d bytes\n" "$trial" "$killed" "$verdict" "$twice"
  if [ "$killed" = yes ] && [ "$twice" -gt "$most_twice" ]; then most_twice=$twice; fi
done
echo "resume: $identical of 20 byte-identical (target 20)"
check "resume: most bytes fetched twice in a killed trial" "$most_twice" 262144
[ "$identical" -eq 20 ] || miss "resume: only $identical of 20 files identical"

finish
