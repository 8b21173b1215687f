#!/usr/bin/env bash
# Start-up time (process start to page ready) and idle memory (RSS summed over the app and its
# WebKit child processes) of Halvern, each as a ratio against a bare WebKitGTK window that loads an
# empty page, measured in the same run under one Xvfb server.
# usage: bench/window.sh BUILD_DIR [RUNS]
set -euo pipefail
build="${1:?build dir}"
runs="${2:-10}"
app="$build/halvern"
bare="$build/bench/bare_webkit_window"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data"

tree_rss_kib() {  # RSS of a process and all its descendants, in KiB
  local pid=$1 total=0 child
  total=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
    total=$((total + $(tree_rss_kib "$child")))
  done
  echo "$total"
}

measure() {  # prints "ready_ms rss_kib" for one run of "$@"
  local out pid rss
  out="$(mktemp)"
  "$@" --hold-ms 3000 >"$out" 2>/dev/null &
  pid=$!
  until grep -q 'ready_ms=' "$out" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { echo "run failed: $*" >&2; cat "$out" >&2; return 1; }
    sleep 0.05
  done
  sleep 2  # idle after ready
  rss=$(tree_rss_kib "$pid")
  wait "$pid" || true
  echo "$(grep -o 'ready_ms=[0-9.]*' "$out" | cut -d= -f2) $rss"
  rm -f "$out"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

run_all() {
  local app_ready=() app_rss=() bare_ready=() bare_rss=() r
  for ((i = 0; i < runs; i++)); do
    read -r t m < <(measure "$bare"); bare_ready+=("$t"); bare_rss+=("$m")
    read -r t m < <(measure "$app" --self-test); app_ready+=("$t"); app_rss+=("$m")
  done
  local ar br am bm
  ar=$(printf '%s\n' "${app_ready[@]}" | median); br=$(printf '%s\n' "${bare_ready[@]}" | median)
  am=$(printf '%s\n' "${app_rss[@]}" | median); bm=$(printf '%s\n' "${bare_rss[@]}" | median)
  echo "runs: $runs (medians)"
  echo "start to ready: halvern ${ar} ms, bare WebKitGTK ${br} ms, ratio $(awk "BEGIN {printf \"%.2f\", $ar/$br}")"
  echo "idle RSS (tree): halvern $((am / 1024)) MiB, bare WebKitGTK $((bm / 1024)) MiB, ratio $(awk "BEGIN {printf \"%.2f\", $am/$bm}")"
}

if [[ -z "${HALVERN_BENCH_IN_XVFB:-}" ]]; then
  HALVERN_BENCH_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x900x24" "$0" "$@"
fi
run_all
