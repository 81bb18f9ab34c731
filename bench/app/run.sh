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
#   held     a library held by another connection while 10,000 finished
#            downloads' records wait for it, then let go: the longest
#            event-loop stall of the window's thread from the release until
#            all are made (target: <= 100 ms), and the time until every one
#            is in the SQLite file
#   start    the main window started on a data folder whose file of kept
#            writes holds writes the program kept itself (the library held
#            when it quit), against the same library without that file:
#            10,000 size writes of 10,000 downloading rows; 10,000 writes
#            that finish those rows; the same made a file of 200,000
#            entries (about 10 MB; the program makes the first 10,000 and
#            refuses the rest). Start to the first paint of the window and
#            to the first library rows handed to the pages (targets: ratio
#            <= 1.2x each), the longest event-loop stall from the first
#            paint (target: <= 200 ms), to the last rows and to the kept
#            writes all in the library
#
# Each figure is the best of several runs. sqlite3 is timed from outside, less
# the time of the same command running one trivial statement.
# Usage: bench/app/run.sh [build-dir [section...]]   (default: build-bench,
# every section: database pages download held start)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib.sh
. "$root/bench/lib.sh"
runs=7
sections=("${@:2}")
# wanted <section>: true when the section is asked for (or none is named).
wanted() { [ ${#sections[@]} -eq 0 ] || [[ " ${sections[*]} " == *" $1 "* ]]; }

command -v sqlite3 >/dev/null || { echo "sqlite3 is missing (scripts/deps.sh installs it)" >&2; exit 1; }
build_bench "${1:-}" library_bench library_window_bench app_download_bench library_writes_bench fetchengine
driver=$build/bench/app/library_bench
pages=$build/bench/app/library_window_bench
downloader=$build/bench/app/app_download_bench
writer=$build/bench/app/library_writes_bench
engine=$build/engine/core/libfetchengine.so

temporary_work app

# best_fields: the key=value figures of the lines on standard input as one
# line, each the smallest of its lines.
best_fields() {
  tr ' ' '\n' | awk -F= 'NF == 2 && (!($1 in best) || $2 < best[$1]) { best[$1] = $2 }
    END { for (k in best) printf "%s=%s ", k, best[k]; print "" }'
}
# worst_field <key> <file...>: the largest figure of that key in the files.
worst_field() {
  local key=$1
  shift
  cat "$@" | tr ' ' '\n' | awk -F= -v k="$key" '$1 == k && (w == "" || $2 > w) { w = $2 } END { print w }'
}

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

# ---- library database ----
if wanted database || wanted pages; then
  db=$work/ours.vdb
  QT_QPA_PLATFORM=offscreen "$driver" fill "$db" 10000
  cp "$db" "$work/peer.vdb"
  echo "SELECT 1;" >"$work/baseline.sql"
  echo "SELECT fileId, title, filesize, downloadUrl, sourceUrl, format, media_type, duration, createtm, filepath, temp_filename, filestate, quality, meta, thumbnail  FROM library WHERE filestate != 2;" >"$work/select.sql"
  baseline=$(best_ms "$work/baseline.sql")
  peer_select=$(awk -v a="$(best_ms "$work/select.sql")" -v b="$baseline" 'BEGIN { printf "%.3f", a - b }')
fi
if wanted database; then
  {
    echo "BEGIN;"
    for i in $(seq 20001 21000); do
      echo "INSERT INTO library(title,filesize,format,duration,quality,meta,media_type,downloadUrl,sourceUrl,temp_filename,filepath,thumbnail) values('title $i',$((1048576 + i)),'mp4','03:25','720p','{\"artist\":\"someone\"}',18,'https://cdn.example/v/$i','https://site.example/watch?v=$i','/tmp/dl/$i.mp4.tmp','/home/user/Videos/title $i.mp4','https://img.example/$i.jpg');"
    done
    echo "COMMIT;"
  } >"$work/insert.sql"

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
fi

# ---- library pages ----
if wanted pages; then
  # best_pages <rows>: each figure the best of three runs, as key=value.
  best_pages() {
    local run
    for run in 1 2 3; do
      QT_QPA_PLATFORM=offscreen "$pages" window "$work/pages-$1.vdb" "$1" 2>/dev/null | tail -n 1
    done | best_fields >"$work/pages-$1.out"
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
fi

# ---- queued downloads ----
if wanted download; then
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
fi

# ---- a held library let go with waiting writes ----
writes=${FETCHORA_BENCH_WRITES:-10000}  # fewer for a quick look
if wanted held; then
  # Each run on a data folder of its own; each figure the best of three runs.
  for run in 1 2 3; do
    rm -rf "$work/held" && mkdir -p "$work/held"
    XDG_DATA_HOME=$work/held QT_QPA_PLATFORM=offscreen "$writer" release "$writes" \
      >"$work/held-$run.out" 2>"$work/held-$run.err" || miss "held library, run $run: $(tail -n 1 "$work/held-$run.err")"
  done
  cat "$work"/held-?.out | best_fields >"$work/held.out"
  echo "held library let go with $writes finished downloads' records waiting"
  if [ -n "$(field "$work/held.out" all_made_ms)" ]; then
    report "held before the release (ms)" "$(field "$work/held.out" held_ms)"
    report "release to the first record in the library (ms)" "$(field "$work/held.out" first_made_ms)"
    report "release to all records in the library (ms)" "$(field "$work/held.out" all_made_ms)"
    report "release to all completion records removed (ms)" "$(field "$work/held.out" settled_ms)"
    report "longest window stall, worst run (ms)" "$(worst_field max_stall_ms "$work"/held-?.out)"
    check "longest window stall from the release (ms)" "$(field "$work/held.out" max_stall_ms)" 100
  fi
fi

# ---- a start with a file of kept writes ----
if wanted start; then
  # start_case <name> <what the file holds> <prepare kind> [<entries>]: the
  # program itself keeps the writes (the library held when it quits); with
  # <entries>, the file is then made that long.
  start_case() {
    local name=$1 what=$2 kind=$3 entries=${4:-} with=$work/start-$1-with without=$work/start-$1-without
    mkdir -p "$with"
    XDG_DATA_HOME=$with QT_QPA_PLATFORM=offscreen "$writer" prepare "$writes" "$kind" >"$work/prepare-$name.out" \
      2>"$work/prepare-$name.err" || { cat "$work/prepare-$name.err" >&2; exit 1; }
    local journal bytes
    journal=$(field "$work/prepare-$name.out" journal)
    bytes=$(field "$work/prepare-$name.out" bytes)
    if [ -n "$entries" ]; then
      XDG_DATA_HOME=$with QT_QPA_PLATFORM=offscreen "$writer" swell "$entries" >"$work/swell-$name.out" \
        2>"$work/swell-$name.err" || { cat "$work/swell-$name.err" >&2; exit 1; }
      bytes=$(field "$work/swell-$name.out" bytes)
    fi
    cp -a "$with" "$without"
    rm "$without/$journal"
    # The two starts take turns; each on a fresh copy of its data folder.
    local run side kept
    for run in 1 2 3; do
      for side in without with; do
        kept=0
        if [ "$side" = with ]; then kept=$writes; fi
        rm -rf "$work/start" "$work/home" && cp -a "$work/start-$name-$side" "$work/start" && mkdir -m 700 "$work/home"
        HOME=$work/home XDG_RUNTIME_DIR=$work/home XDG_DATA_HOME=$work/start FETCHORA_ENGINE=$engine \
          QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR=1 "$writer" start "$writes" "$kept" \
          >"$work/start-$name-$side-$run.out" 2>"$work/start-$name-$side-$run.err" ||
          miss "start $side the file of $what, run $run: $(tail -n 1 "$work/start-$name-$side-$run.err")"
      done
    done
    for side in without with; do cat "$work"/start-$name-$side-?.out | best_fields >"$work/start-$name-$side.out"; done
    local out_with=$work/start-$name-with.out out_without=$work/start-$name-without.out
    echo "start on a library of $writes rows, with and without $bytes bytes of kept writes: $what"
    if [ -n "$(field "$out_with" all_rows_ms)" ] && [ -n "$(field "$out_without" all_rows_ms)" ]; then
      for figure in first_paint_ms:"window's first paint" first_rows_ms:"first rows on the pages" \
        all_rows_ms:"last rows on the pages"; do
        report "${figure#*:}, without the file (ms)" "$(field "$out_without" "${figure%%:*}")"
        report "${figure#*:}, with the file (ms)" "$(field "$out_with" "${figure%%:*}")"
      done
      report "the $writes kept writes all in the library (ms)" "$(field "$out_with" kept_made_ms)"
      report "longest stall after the first paint, without (ms)" "$(field "$out_without" max_stall_ms)"
      report "longest stall after the first paint, with (ms)" "$(field "$out_with" max_stall_ms)"
      report "longest stall after the first paint, with, worst run (ms)" \
        "$(worst_field max_stall_ms "$work"/start-$name-with-?.out)"
      check "first paint: ratio with/without the file" \
        "$(ratio "$(field "$out_with" first_paint_ms)" "$(field "$out_without" first_paint_ms)")" 1.2
      check "first library rows: ratio with/without the file" \
        "$(ratio "$(field "$out_with" first_rows_ms)" "$(field "$out_without" first_rows_ms)")" 1.2
      check "longest stall after the first paint, with the file (ms)" "$(field "$out_with" max_stall_ms)" 200
    fi
  }
  start_case size "$writes size writes" size
  start_case finish "$writes writes that finish the rows" finish
  start_case swell "$writes writes that finish the rows, then error codes to ${FETCHORA_BENCH_ENTRIES:-200000} entries" \
    finish "${FETCHORA_BENCH_ENTRIES:-200000}"
fi
finish
