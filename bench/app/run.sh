#!/usr/bin/env bash
# Library database benchmark: our Database (Qt's SQLite driver) beside the
# sqlite3 command running the same statements on a copy of the same file.
#
#   select   10,000 rows: selectLibraryItems (rows become library items)
#            vs sqlite3 printing the same SELECT; target: ratio <= 2x
#   insert   1,000 inserts in one transaction vs sqlite3 running the same
#            INSERT statements between BEGIN and COMMIT; target: ratio <= 2x
#   pages    the Downloaded and Downloading pages in a window (offscreen)
#            loading a library of 0, 10,000 and 100,000 finished rows, the
#            load started as the window shows: start to first paint and to
#            the first answered input (targets: 100,000 rows within 2x of 0
#            rows), the longest event-loop stall while loading (<= 200 ms),
#            the memory the rows add vs the LibraryItem objects alone
#            (<= 2x), the longest step scrolling from top to bottom
#            (<= 100 ms); beside sqlite3 reading the same rows
#   download 100 queued direct downloads of a 1 MiB MP4 from a loopback
#            server through DataManage (the engine loaded at run time, rows
#            stored, files moved to their names) vs the same 100 through the
#            engine's exports called by a minimal client that makes the same
#            engine calls (high speed, duration) and moves each file; targets:
#            wall ratio <= 1.1x, CPU ratio <= 1.2x
#
# Each figure is the best of several runs. sqlite3 is timed from outside, less
# the time of the same command running one trivial statement.
# Usage: bench/app/run.sh [build-dir]   (default: build-bench)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib.sh
. "$root/bench/lib.sh"
runs=7

command -v sqlite3 >/dev/null || { echo "sqlite3 is missing (scripts/deps.sh installs it)" >&2; exit 1; }
build_bench "${1:-}" library_bench library_window_bench app_download_bench fetchengine
driver=$build/bench/app/library_bench
pages=$build/bench/app/library_window_bench
downloader=$build/bench/app/app_download_bench
engine=$build/engine/core/libfetchengine.so

temporary_work app

db=$work/ours.vdb
QT_QPA_PLATFORM=offscreen "$driver" fill "$db" 10000
cp "$db" "$work/peer.vdb"

# best_ms <script>: the best wall milliseconds of sqlite3 running the script
# on the peer file.
best_ms() {
  local best="" start end ms
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    sqlite3 "$work/peer.vdb" <"$1" >/dev/null
    end=$(date +%s%N)
    ms=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e6 }')
    if less "$ms" "$best"; then best=$ms; fi
  done
  echo "$best"
}

echo "SELECT 1;" >"$work/baseline.sql"
echo "SELECT fileId, title, filesize, downloadUrl, sourceUrl, format, media_type, duration, createtm, filepath, temp_filename, filestate, quality, meta, thumbnail  FROM library WHERE filestate != 2;" >"$work/select.sql"
{
  echo "BEGIN;"
  for i in $(seq 20001 21000); do
    echo "INSERT INTO library(title,filesize,format,duration,quality,meta,media_type,downloadUrl,sourceUrl,temp_filename,filepath,thumbnail) values('title $i',$((1048576 + i)),'mp4','03:25','720p','{\"artist\":\"someone\"}',18,'https://cdn.example/v/$i','https://site.example/watch?v=$i','/tmp/dl/$i.mp4.tmp','/home/user/Videos/title $i.mp4','https://img.example/$i.jpg');"
  done
  echo "COMMIT;"
} >"$work/insert.sql"

baseline=$(best_ms "$work/baseline.sql")
peer_select=$(awk -v a="$(best_ms "$work/select.sql")" -v b="$baseline" 'BEGIN { printf "%.3f", a - b }')
peer_insert=$(awk -v a="$(best_ms "$work/insert.sql")" -v b="$baseline" 'BEGIN { printf "%.3f", a - b }')
read -r rows ours_select < <(QT_QPA_PLATFORM=offscreen "$driver" select "$db" "$runs")
read -r _ ours_insert < <(QT_QPA_PLATFORM=offscreen "$driver" insert "$db" 1000 "$runs")

echo "library database ($rows rows)"
report "sqlite3 start-up (ms)" "$baseline"
report "select: ours (ms)" "$ours_select"
report "select: sqlite3 (ms)" "$peer_select"
check "select: ratio ours/sqlite3" "$(ratio "$ours_select" "$peer_select")" 2
report "1,000 inserts: ours (ms)" "$ours_insert"
report "1,000 inserts: sqlite3 (ms)" "$peer_insert"
check "1,000 inserts: ratio ours/sqlite3" "$(ratio "$ours_insert" "$peer_insert")" 2

# ---- library pages ----
# best_pages <rows>: each figure the best of three runs, as key=value.
best_pages() {
  local run
  for run in 1 2 3; do
    QT_QPA_PLATFORM=offscreen "$pages" window "$work/pages-$1.vdb" "$1" 2>/dev/null | tail -n 1
  done | tr ' ' '\n' | awk -F= '!($1 in best) || $2 < best[$1] { best[$1] = $2 }
    END { for (k in best) printf "%s=%s ", k, best[k]; print "" }' >"$work/pages-$1.out"
}
for rows in 0 10000 100000; do
  QT_QPA_PLATFORM=offscreen "$driver" fill-finished "$work/pages-$rows.vdb" "$rows"
  best_pages "$rows"
done
cp "$work/pages-100000.vdb" "$work/peer.vdb"
peer_100k=$(awk -v a="$(best_ms "$work/select.sql")" -v b="$baseline" 'BEGIN { printf "%.3f", a - b }')
items_kib=$(QT_QPA_PLATFORM=offscreen "$pages" items "$work/pages-100000.vdb" 2>/dev/null | tail -n 1 | sed -n 's/.*items_kib=//p')

echo "library pages (finished rows, offscreen window, load started as it shows)"
for rows in 0 10000 100000; do
  out=$work/pages-$rows.out
  report "$rows rows: first paint (ms)" "$(field "$out" first_paint_ms)"
  report "$rows rows: first answered input (ms)" "$(field "$out" first_input_ms)"
  report "$rows rows: all rows on the page (ms)" "$(field "$out" loaded_ms)"
  check "$rows rows: longest event-loop stall (ms)" "$(field "$out" max_stall_ms)" 200
done
report "sqlite3 reading 10,000 rows (ms)" "$peer_select"
report "sqlite3 reading 100,000 rows (ms)" "$peer_100k"
check "first paint: ratio 100,000/0 rows" \
  "$(ratio "$(field "$work/pages-100000.out" first_paint_ms)" "$(field "$work/pages-0.out" first_paint_ms)")" 2
check "first answered input: ratio 100,000/0 rows" \
  "$(ratio "$(field "$work/pages-100000.out" first_input_ms)" "$(field "$work/pages-0.out" first_input_ms)")" 2
rows_kib=$(($(field "$work/pages-100000.out" peak_kib) - $(field "$work/pages-0.out" peak_kib)))
report "100,000 rows: peak memory over 0 rows (KiB)" "$rows_kib"
report "100,000 LibraryItem objects alone (KiB)" "$items_kib"
check "memory: ratio rows/LibraryItem objects" "$(ratio "$rows_kib" "$items_kib")" 2
check "100,000 rows: longest scroll step, top to bottom (ms)" "$(field "$work/pages-100000.out" scroll_max_ms)" 100

# ---- queued downloads ----
# Constant bit rate, so that the clip is about 1 MiB.
ff -f lavfi -i testsrc=size=320x240:rate=25 -t 10 -c:v libx264 -b:v 850k -minrate 850k -maxrate 850k \
  -bufsize 1700k -x264-params nal-hrd=cbr -pix_fmt yuv420p "$work/clip.mp4"
downloads=${FETCHORA_BENCH_DOWNLOADS:-100}  # fewer for a quick look
coproc SERVER { "$downloader" serve "$downloads" "$work/clip.mp4"; }
read -r port <&"${SERVER[0]}"
base="http://127.0.0.1:$port"
# best_run <mode>: the best wall and CPU milliseconds of three runs.
best_run() {
  local best_wall="" best_cpu="" wall_ms cpu_ms run
  for run in 1 2 3; do
    rm -rf "$work/run" && mkdir -p "$work/run"
    read -r wall_ms cpu_ms < <(FETCHORA_ENGINE=$engine QT_LOGGING_RULES="*.debug=false" \
      "$downloader" "$1" "$base" "$downloads" "$work/run" 2>/dev/null | tail -n 1)
    if less "$wall_ms" "$best_wall"; then best_wall=$wall_ms; fi
    if less "$cpu_ms" "$best_cpu"; then best_cpu=$cpu_ms; fi
  done
  echo "$best_wall $best_cpu"
}
read -r direct_wall direct_cpu < <(best_run direct)
read -r app_wall app_cpu < <(best_run app)
exec {SERVER[1]}>&-
wait "$SERVER_PID" 2>/dev/null || true

echo "queued downloads ($downloads x $(stat -c %s "$work/clip.mp4") bytes)"
report "engine exports: wall (ms)" "$direct_wall"
report "DataManage: wall (ms)" "$app_wall"
check "wall: ratio DataManage/exports" "$(ratio "$app_wall" "$direct_wall")" 1.1
report "engine exports: CPU (ms)" "$direct_cpu"
report "DataManage: CPU (ms)" "$app_cpu"
check "CPU: ratio DataManage/exports" "$(ratio "$app_cpu" "$direct_cpu")" 1.2
finish
