#!/usr/bin/env bash
# Idle memory of Halvern with a long conversation open: RSS summed over the app and its WebKit child
# processes, 2 s after the page is ready, with a 200-message conversation (code blocks, lists, tool
# cards) opened at start-up. References measured in the same run under one Xvfb server: Halvern
# with nothing stored, and a bare WebKitGTK window that loads an empty page.
# usage: bench/window_conversation.sh BUILD_DIR [RUNS] [MESSAGES]
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
runs="${2:-5}"
messages="${3:-200}"
root="$(cd "$(dirname "$0")/.." && pwd)"
app="$build/halvern"
bare="$build/bench/bare_webkit_window"

source "$root/bench/window_lib.sh"

run_all() {
  mkdir -p "$work/empty/data" "$work/long/data/Halvern/conversations"
  node --input-type=module -e "
    const { longConversation } = await import('$root/tests/page/fixtures.mjs');
    const { writeFileSync } = await import('node:fs');
    const stored = longConversation($messages);
    writeFileSync('$work/long/data/Halvern/conversations/' + stored.id + '.json', JSON.stringify(stored, null, 2));
  "
  local long=() empty=() bare_rss=()
  for ((i = 0; i < runs; i++)); do
    bare_rss+=("$(measure_window "$work/empty" "$bare" | cut -d" " -f2)")
    empty+=("$(measure_window "$work/empty" "$app" --self-test | cut -d" " -f2)")
    long+=("$(measure_window "$work/long" "$app" --self-test | cut -d" " -f2)")
  done
  local l e b
  l=$(printf '%s\n' "${long[@]}" | median); e=$(printf '%s\n' "${empty[@]}" | median); b=$(printf '%s\n' "${bare_rss[@]}" | median)
  echo "runs: $runs (medians), idle RSS summed over the process tree"
  echo "halvern with a $messages-message conversation open: $((l / 1024)) MiB"
  echo "halvern with nothing stored: $((e / 1024)) MiB, ratio $(awk "BEGIN {printf \"%.2f\", $l/$e}")"
  echo "bare WebKitGTK window: $((b / 1024)) MiB, ratio $(awk "BEGIN {printf \"%.2f\", $l/$b}")"
}

# The runs go inside one X server and one D-Bus session; the folder is removed once both have
# ended, since the session's document portal mounts itself under the runs' home while it lives.
if [[ -z "${HALVERN_BENCH_WORK:-}" ]]; then
  work="$(mktemp -d)"
  status=0
  HALVERN_BENCH_WORK="$work" xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- "$0" "$@" || status=$?
  rm -rf "$work"
  exit "$status"
fi
work="$HALVERN_BENCH_WORK"
run_all
