#!/usr/bin/env bash
# A page that writes its address and title in a loop (history.pushState and
# document.title), shown for 40 s by the online page (ours) and by a bare
# QWebEngineView with the title and address in two labels (peer), each in a
# process of its own on a virtual X display, the browser started as the
# program starts it. From 12 s to 40 s:
#   the window's longest event-loop stall          target: ours <= peer + 150 ms
#   the memory the process gains during the flood  target: ours <= peer
#   the longest wait for the page's answer to a script (reported)
# Each figure is the best of three runs.
# Usage: bench/app/browser_flood.sh [build-dir]   (default: build-bench)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib.sh
. "$root/bench/lib.sh"
need_tools xvfb-run:xvfb
build_bench "${1:-}" browser_flood_bench
driver=$build/bench/app/browser_flood_bench
temporary_work browser-flood
runs=3

# best <mode> <key>: the smallest value of the key over the runs of a mode.
best() {
  local best="" value
  for r in $(seq "$runs"); do
    value=$(field "$work/$1.$r" "$2")
    if less "$value" "$best"; then best=$value; fi
  done
  echo "$best"
}

for r in $(seq "$runs"); do
  for mode in ours bare; do
    QT_QPA_PLATFORM=xcb xvfb-run -a "$driver" "$mode" 40 12 >"$work/$mode.$r" 2>"$work/$mode.$r.log" ||
      miss "$mode run $r failed: $(tail -1 "$work/$mode.$r.log")"
  done
done

echo "a page writing its address and title in a loop, 12 s to 40 s"
peer_stall=$(best bare max_stall_ms)
report "longest stall, bare view (ms)" "$peer_stall"
check "longest stall, ours (ms)" "$(best ours max_stall_ms)" "$((peer_stall + 150))"
peer_grown=$(best bare grown_mib)
report "memory gained, bare view (MiB)" "$peer_grown"
check "memory gained, ours (MiB)" "$(best ours grown_mib)" "$peer_grown"
report "longest wait for an answer, bare view (ms)" "$(best bare answer_ms)"
report "longest wait for an answer, ours (ms)" "$(best ours answer_ms)"
finish
