#!/usr/bin/env bash
# Builds the fuzzer (clang 14, workflow "fuzz") and runs it from the committed
# seed corpus for a bounded time. Any finding (a sanitizer report, a crash, an
# oracle failure, a timeout) fails the run and leaves the input that caused it
# in build/fuzz/run/artifacts/.
#   scripts/fuzz.sh [SECONDS [LIBFUZZER-FLAG...]]     default: 120 seconds
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
. scripts/parallel.sh

seconds=${1:-120}
shift || true
build=build/fuzz
run=$build/run
cmake --workflow --preset fuzz

# What the run finds goes to a corpus of its own; the seeds stay as committed.
mkdir -p "$run/corpus" "$run/artifacts"
echo "== fuzzing for $seconds s (log: $run/log)"
status=0
"$build/velmorvault_fuzz" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$run/artifacts/" "$@" "$run/corpus" fuzz/corpus >"$run/log" 2>&1 || status=$?
grep -E '^#[0-9]+[[:space:]]+(INITED|DONE|pulse)|^stat::|^Done' "$run/log" | tail -n 12
# A pass is a clean exit after inputs were run: libFuzzer's closing "Done N runs".
runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$run/log")
if [ "$status" -ne 0 ]; then
  echo "!! the fuzzer found something (exit $status):"
  grep -v -E '^#[0-9]+[[:space:]]' "$run/log" | tail -n 60
elif [ "${runs:-0}" -eq 0 ]; then
  echo "!! the fuzzer ran no input"
  status=1
fi
if [ "$status" -eq 0 ]; then
  echo "fuzz: 1 passed, 0 failed"
else
  echo "fuzz: 0 passed, 1 failed"
fi
exit "$status"
