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
if [[ -z "${HALVERN_BENCH_IN_XVFB:-}" ]]; then
  HALVERN_BENCH_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x900x24" "$0" "$@"
fi
home="$(mktemp -d)"
trap 'rm -rf "$home" 2>/dev/null || true' EXIT

source "$(dirname "$0")/window_lib.sh"

run_all() {
  local app_ready=() app_rss=() bare_ready=() bare_rss=() t m
  for ((i = 0; i < runs; i++)); do
    read -r t m < <(measure_window "$home" "$bare"); bare_ready+=("$t"); bare_rss+=("$m")
    read -r t m < <(measure_window "$home" "$app" --self-test); app_ready+=("$t"); app_rss+=("$m")
  done
  local ar br am bm
  ar=$(printf '%s\n' "${app_ready[@]}" | median); br=$(printf '%s\n' "${bare_ready[@]}" | median)
  am=$(printf '%s\n' "${app_rss[@]}" | median); bm=$(printf '%s\n' "${bare_rss[@]}" | median)
  echo "runs: $runs (medians)"
  echo "start to ready: halvern ${ar} ms, bare WebKitGTK ${br} ms, ratio $(awk "BEGIN {printf \"%.2f\", $ar/$br}")"
  echo "idle RSS (tree): halvern $((am / 1024)) MiB, bare WebKitGTK $((bm / 1024)) MiB, ratio $(awk "BEGIN {printf \"%.2f\", $am/$bm}")"
}

run_all
