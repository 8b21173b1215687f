#!/usr/bin/env bash
# Fuzzes one libFuzzer target for a fixed time, starting from its corpus. Inputs found to add
# coverage and any crashing, hanging or leaking input are written under WORK_DIR; the corpus in
# the repository is only read. A finding fails the run; reproduce it with `BINARY FILE`.
# usage: run_fuzzer.sh BINARY CORPUS_DIR WORK_DIR SECONDS
set -euo pipefail
binary=$1 corpus=$2 work=$3 seconds=$4
source "$(dirname "$0")/libfuzzer_env.sh"
rm -rf "$work"
mkdir -p "$work/new" "$work/findings"
# One process, one job: the time box is what the test command can afford per target.
# A fixed seed makes the run repeatable: the search that passed here is the one CI repeats.
exec "$binary" -seed=1 -max_total_time="$seconds" "${FUZZ_LIMITS[@]}" \
  -artifact_prefix="$work/findings/" "$work/new" "$corpus"
