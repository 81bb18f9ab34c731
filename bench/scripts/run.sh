#!/usr/bin/env bash
# Script bridge benchmarks: a parse through the embedded interpreter and our
# site scripts beside yt-dlp's own command (Debian's /usr/bin/python3 -m
# yt_dlp -J) on the same loopback page. Prints every figure and the ratio
# ours/CLI; exits non-zero when a target is missed.
#
#   warm parse   parseUtubedlUrl, 2nd to 100th call, mean    target <= 0.3x the CLI's wall time
#   cold start   interpreter start + scripts + first answer   reported (ratio to the CLI)
#   memory       peak RSS after 100 parses / after 10         target <= 1.10
#   fresh install  checkUpdateYoutbueDl on an empty data folder, from the
#                build's file:// update folder to the site-list callback,
#                beside unzip -q of the same two archives plus
#                python3 -c "import yt_dlp"                 target <= 1.5x
#   no update    the same start with everything current      reported
#
# Usage: bench/scripts/run.sh [build-dir]   (default: build-bench)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib.sh
. "$root/bench/lib.sh"
build_bench "${1:-}" scripts_bench script_update_folder
driver=$build/bench/scripts/scripts_bench

WARM_TARGET=0.3
INSTALL_TARGET=1.5
MEMORY_TARGET=1.10
PARSES=100
temporary_work scripts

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

serve_folder "$www" watch.html
link="http://127.0.0.1:$port/watch.html"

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

# Script updater: a fresh data folder filled from the build's update folder.
update_dir=$build/engine/core/update
export FETCHORA_UPDATE_BASE_URL="file://$update_dir/"
unpacked=""
for i in 1 2 3; do
  rm -rf "$work/unzipped"
  mkdir -p "$work/unzipped"
  timed unzip bash -c 'unzip -q "$1/quorvex3.zip" -d "$2" && unzip -q "$1/youtube-dl3.zip" -d "$2" &&
    /usr/bin/python3 -c "import yt_dlp"' unzip "$update_dir" "$work/unzipped"
  if less "$wall" "$unpacked"; then unpacked=$wall; fi
done
install_ms=""
for i in 1 2 3; do
  rm -rf "$work/fresh"
  mkdir -p "$work/fresh"
  timed fresh "$driver" update "$work/fresh\"$work/app/"
  ms=$(awk '$1 == "update_ms" { print $2 }' "$work/fresh.out")
  test -f "$work/fresh/.kavel/youtubedl3/yt_dlp/__init__.py" || { echo "nothing installed" >&2; exit 1; }
  if less "$ms" "$install_ms"; then install_ms=$ms; fi
done
current_ms=""
for i in 1 2 3; do
  timed current "$driver" update "$work/fresh\"$work/app/"
  ms=$(awk '$1 == "update_ms" { print $2 }' "$work/current.out")
  if less "$ms" "$current_ms"; then current_ms=$ms; fi
done
unpacked_ms=$(awk -v w="$unpacked" 'BEGIN { printf "%.1f", w * 1000 }')
echo "script updater, from $update_dir"
report "unzip -q of both archives + import yt_dlp, ms" "$unpacked_ms"
report "fresh install to the site list, ms" "$install_ms"
check "fresh install / unzip + import" "$(ratio "$install_ms" "$unpacked_ms")" "$INSTALL_TARGET"
report "start with nothing to update, to the site list, ms" "$current_ms"
finish
