#!/usr/bin/env bash
# Fuzzes one libFuzzer target for a fixed time, starting from its corpus. Inputs found to add
# coverage and any crashing, hanging or leaking input are written under WORK_DIR; the corpus in
# the repository is only read. A finding fails the run; reproduce it with `BINARY FILE`.
# usage: run_fuzzer.sh BINARY CORPUS_DIR WORK_DIR SECONDS
set -euo pipefail
binary=$1 corpus=$2 work=$3 seconds=$4
# The sanitizers of Clang 16 find no symbolizer of their own unless llvm-16 is installed; any
# llvm-symbolizer names the functions and lines of a finding's stack.
for symbolizer in /usr/lib/llvm-16/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
  if [[ -x "$symbolizer" ]]; then
    export ASAN_SYMBOLIZER_PATH="$symbolizer"
    break
  fi
done
rm -rf "$work"
mkdir -p "$work/new" "$work/findings"
# One process, one job: the time box is what the test command can afford per target.
# A fixed seed makes the run repeatable: the search that passed here is the one CI repeats.
exec "$binary" -seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/findings/" "$work/new" "$corpus"
