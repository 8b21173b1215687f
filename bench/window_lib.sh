# Shared by the window benchmarks (sourced, not run).

tree_rss_kib() {  # RSS of a process and all its descendants, in KiB
  local pid=$1 total=0 child
  total=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
    total=$((total + $(tree_rss_kib "$child")))
  done
  echo "$total"
}

# measure_window HOME COMMAND...: runs COMMAND (Halvern's self-test or the bare window) with HOME,
# waits for its "ready_ms=" line, lets it idle for 2 s, and prints "READY_MS RSS_KIB".
measure_window() {
  local home=$1 out pid rss
  shift
  out="$(mktemp)"
  HOME="$home" XDG_DATA_HOME="$home/data" "$@" --hold-ms 3000 >"$out" 2>/dev/null &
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
