# Shared helpers of the benchmark scripts; sourced, never run.
# The sourcing script sets $root (the source tree) first; the helpers set
# $build, $work (a scratch folder) and $inputs, and count missed targets in
# $misses. The exit trap set here stops what the script started and removes
# a temporary $work.
misses=0
temp_work=""
folder_server_pid=""

# install_missing <package...>: installs the Debian packages named, if any.
install_missing() {
  [ $# -gt 0 ] || return 0
  echo "installing $* ..." >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}

# need_tools <tool>:<package> ...: installs the package of every tool that is
# missing; a tool with a slash is a path that must be executable, otherwise a
# command looked up on PATH.
need_tools() {
  local entry tool missing=()
  for entry in "$@"; do
    tool=${entry%%:*}
    if [[ $tool == */* ]]; then
      [ -x "$tool" ] && continue
    else
      command -v "$tool" >/dev/null && continue
    fi
    missing+=("${entry#*:}")
  done
  install_missing ${missing[@]+"${missing[@]}"}
}

# build_bench <build folder or ""> <target...>: sets $build (absolute; the
# default is build-bench in the source tree), configures it when needed and
# builds the targets.
build_bench() {
  build=$(realpath -m "${1:-$root/build-bench}")
  shift
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
}

# kept_folders <name>: $inputs, kept between runs because inputs are slow to
# make, and a fresh $work, both under $build/bench-<name>.
kept_folders() {
  inputs=$build/bench-$1/inputs
  work=$build/bench-$1/work
  mkdir -p "$inputs"
  rm -rf "$work"
  mkdir -p "$work"
}

# temporary_work <name>: a fresh $work under /tmp, readable by nginx's
# workers, removed at exit.
temporary_work() {
  work=$(mktemp -d "/tmp/fetchora-$1-bench.XXXXXX")
  chmod 755 "$work"
  temp_work=$work
}

bench_cleanup() {
  if [ -n "$folder_server_pid" ]; then kill "$folder_server_pid" 2>/dev/null || true; fi
  stop_nginx
  if [ -n "$temp_work" ]; then rm -rf "$temp_work"; fi
}
trap bench_cleanup EXIT

# start_nginx <worker processes>: writes $work/nginx.conf, whose http block
# holds the lines read from standard input after the settings every
# benchmark shares (temporary files under $work/tmp), and starts nginx from
# $work. The exit trap stops it.
start_nginx() {
  local t
  nginx_conf=$work/nginx.conf
  mkdir -p "$work/tmp"
  {
    echo "worker_processes $1;"
    echo "pid $work/nginx.pid;"
    echo "error_log $work/error.log warn;"
    echo "events { worker_connections 1024; }"
    echo "http {"
    echo "  client_body_temp_path $work/tmp/body;"
    for t in proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $work/tmp/$t;"; done
    cat
    echo "}"
  } >"$nginx_conf"
  /usr/sbin/nginx -p "$work" -c "$nginx_conf" -e "$work/error.log"
}

# serve_folder <folder> <path>: Python's http.server (Debian's python) for
# the folder on a free loopback port ($port), waited for until <path>
# answers (ten seconds at the most). The exit trap stops it.
serve_folder() {
  port=$(free_port)
  /usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$1" "$port" >"$work/server.log" 2>&1 &
  folder_server_pid=$!
  for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/$2" 2>/dev/null && return 0
    sleep 0.1
  done
}

# now: a time stamp in seconds; seconds_since <stamp>: the seconds since it,
# three decimals.
now() { date +%s.%N; }
seconds_since() { awk -v s="$1" -v e="$(now)" 'BEGIN { printf "%.3f", e - s }'; }

# stamps_report <peer label> <peer.stamps> <ours.stamps> <frame ms>: the time
# stamps of both outputs (from media_tools_bench stamps); ours must have no
# gap or overlap above one frame and start audio and video within one frame
# of the peer's offset.
stamps_report() {
  local label=$1 peer=$2 ours=$3 frame=$4 s peer_start ours_start
  for s in video audio; do
    report "largest $s gap/overlap, $label (ms)" "$(field "$peer" "${s}_worst_gap_ms")"
    check "largest $s gap/overlap, ours (ms)" \
      "$(absval "$(field "$ours" "${s}_worst_gap_ms")")" "$frame"
  done
  peer_start=$(field "$peer" av_start_offset_ms)
  ours_start=$(field "$ours" av_start_offset_ms)
  report "A/V start offset, $label (ms)" "$peer_start"
  report "A/V start offset, ours (ms)" "$ours_start"
  check "A/V start offset, ours against $label (ms)" \
    "$(absval "$(awk -v a="$ours_start" -v b="$peer_start" 'BEGIN { print a - b }')")" "$frame"
  report "A/V end offset, $label (ms)" "$(field "$peer" av_end_offset_ms)"
  report "A/V end offset, ours (ms)" "$(field "$ours" av_end_offset_ms)"
  report "video end, $label (s)" "$(field "$peer" video_end)"
  report "video end, ours (s)" "$(field "$ours" video_end)"
}

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

# timed <name> <command...>: runs the command with its output in
# $work/<name>.out; sets $cpu (user + system seconds), $wall (seconds) and
# $kib (peak resident KiB). A failing command ends the script.
timed() {
  local name=$1 user sys
  shift
  /usr/bin/time -f "%U %S %e %M" -o "$work/$name.time" "$@" >"$work/$name.out" 2>&1 || {
    echo "$name failed:" >&2
    cat "$work/$name.out" >&2
    exit 1
  }
  read -r user sys wall kib <"$work/$name.time"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
}

# less <a> <b>: true when b is empty or a < b (for keeping the fastest run).
less() { [ -z "$2" ] || awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }

# Three decimals, so that a figure just below a target never prints as met.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

# check <label> <value> <target>: value must be at most target.
# check_min <label> <value> <target>: value must be at least target.
check() { judge "$1" "$2" "<=" "$3"; }
check_min() { judge "$1" "$2" ">=" "$3"; }
judge() {  # judge <label> <value> <= or >= <target>
  local verdict=MISSED
  if awk -v v="$2" -v t="$4" -v op="$3" 'BEGIN { exit !(op == "<=" ? v <= t : v >= t) }'; then
    verdict=ok
  else
    misses=$((misses + 1))
  fi
  printf "  %-52s %8s  (target %s %s) %s\n" "$1" "$2" "$3" "$4" "$verdict"
}

# field <file> <key>: a key=value figure printed by a driver.
field() { tr ' ' '\n' <"$1" | sed -n "s/^$2=//p" | head -1; }
absval() { awk -v v="$1" 'BEGIN { printf "%.3f", (v < 0 ? -v : v) }'; }

# A free TCP port on 127.0.0.1.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# stop_nginx: stops the nginx that runs from $work with $nginx_conf, if any.
stop_nginx() {
  if [ -s "${work:-}/nginx.pid" ]; then
    /usr/sbin/nginx -p "$work" -c "$nginx_conf" -e "$work/error.log" -s quit 2>/dev/null || true
    sleep 0.5
  fi
}

report() { printf "  %-52s %8s\n" "$1" "$2"; }

# miss <text>: a missed target that is not a figure (a wrong file, a failed run).
miss() {
  echo "MISS: $*"
  misses=$((misses + 1))
}

# finish: the closing line and the exit status of a benchmark script.
finish() {
  if [ "$misses" -ne 0 ]; then
    echo "$misses target(s) missed"
    exit 1
  fi
  echo "all targets met"
}
