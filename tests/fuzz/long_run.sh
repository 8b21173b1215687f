#!/usr/bin/env bash
# Fuzzes targets until each has used a given amount of CPU time in all, across as many runs and
# sessions as that takes: the CPU seconds spent so far are kept in WORK_DIR/NAME/cpu_seconds, and
# each run starts from the corpus the earlier ones grew. A run that finds something stops that
# target; the input is in WORK_DIR/NAME/findings/ and the log in WORK_DIR/NAME/logs/.
# usage: tests/fuzz/long_run.sh WORK_DIR CPU_SECONDS NAME...
#        tests/fuzz/long_run.sh WORK_DIR report          executions, coverage and findings
#        tests/fuzz/long_run.sh WORK_DIR minimise NAME... grown coverage into the repository's corpus
# The targets must be built first (see README.md).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
binaries=${HALVERN_FUZZ_BUILD:-$root/build-fuzz}/tests/fuzz
work=$1
shift

source "$here/libfuzzer_env.sh"

if [[ ${1:-} != report && ${1:-} != minimise && ! -x /usr/bin/time ]]; then
  echo "long_run.sh counts CPU time with /usr/bin/time: install Debian's time package" >&2
  exit 2
fi

cpu_of() { awk -F': ' '/User time|System time/ {s += $2} END {printf "%d", s}' "$@" /dev/null; }

report() {
  printf "%-13s %8s %12s %7s %8s %7s %s\n" target cpu_s executions cov ft corpus findings
  for dir in "$work"/*/; do
    local name logs last executions=0 count
    name=$(basename "$dir")
    logs=("$dir"logs/fuzz-*.log)
    [[ -e ${logs[0]} ]] || continue
    for log in "${logs[@]}"; do
      # A run that was stopped prints no final statistics; its last status line counts instead.
      count=$(grep -a 'stat::number_of_executed_units' "$log" | awk '{print $2}')
      [[ -n $count ]] || count=$(grep -a -E '^#[0-9]+' "$log" | tail -n 1 | sed -E 's/^#([0-9]+).*/\1/')
      executions=$((executions + ${count:-0}))
    done
    last=$(grep -a -E '^#[0-9]+.*cov: ' "$(ls -t "${logs[@]}" | head -n 1)" | tail -n 1)
    printf "%-13s %8s %12s %7s %8s %7s %s\n" "$name" "$(cat "$dir"cpu_seconds 2>/dev/null || echo 0)" \
      "$executions" "$(sed -E 's/.*cov: ([0-9]+).*/\1/' <<<"$last")" "$(sed -E 's/.*ft: ([0-9]+).*/\1/' <<<"$last")" \
      "$(sed -E 's/.*corp: ([0-9]+)\/.*/\1/' <<<"$last")" "$(ls "$dir"findings | wc -l)"
  done
}

# Adds to the repository's corpus of each target the fewest inputs of WORK_DIR's grown corpus that
# reach every edge the repository's corpus does not: a small corpus that keeps the coverage of the
# long runs for the regression runners and the short runs of the test command. Counters and
# comparison operands are left out of the merge on purpose; with them it keeps thousands of inputs.
minimise() {
  local name staging
  for name in "$@"; do
    staging=$(mktemp -d)
    cp "$here/corpus/$name"/* "$staging/"
    "$binaries/${name}_fuzz" -set_cover_merge=1 -use_counters=0 -use_cmp=0 "$staging" "$work/$name/corpus" 2>&1 |
      grep -a 'MERGE-OUTER: [0-9]* new files' || { echo "$name: the merge failed" >&2; rm -rf "$staging"; exit 1; }
    cp -n "$staging"/* "$here/corpus/$name/"
    rm -rf "$staging"
  done
}

case ${1:-} in
  report)
    report
    exit 0
    ;;
  minimise)
    shift
    minimise "$@"
    exit 0
    ;;
esac

target=$1
shift
for name in "$@"; do
  dir=$work/$name
  mkdir -p "$dir/corpus" "$dir/findings" "$dir/logs"
  while :; do
    used=$(cat "$dir/cpu_seconds" 2>/dev/null || echo 0)
    remaining=$((target - used))
    ((remaining > 0)) || break
    stamp=$(date +%Y%m%d-%H%M%S)
    # libFuzzer's time box is wall time; on a busy machine a run gets less CPU than that, and the
    # next round of the loop makes up the difference.
    /usr/bin/time -v -o "$dir/logs/time-$stamp.txt" "$binaries/${name}_fuzz" \
      -max_total_time="$((remaining < 30 ? 30 : remaining))" "${FUZZ_LIMITS[@]}" \
      -artifact_prefix="$dir/findings/" "$dir/corpus" "$here/corpus/$name" >"$dir/logs/fuzz-$stamp.log" 2>&1
    status=$?
    echo $((used + $(cpu_of "$dir/logs/time-$stamp.txt"))) >"$dir/cpu_seconds"
    if ((status != 0)); then
      echo "$name: the run ended with status $status; see $dir/logs/fuzz-$stamp.log" >&2
      break
    fi
  done
done
