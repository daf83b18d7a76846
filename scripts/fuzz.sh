#!/usr/bin/env bash
# Builds the fuzzers (clang 14, workflow "fuzz") and runs each from its committed
# seed corpus within a bounded time: the module's and the front's two fifths
# each, then the fault schedule's reader the last fifth.
# Any finding (a sanitizer report, a crash, an oracle failure, a timeout), or a
# run of no input, fails the run and leaves the input that caused it in
# build/fuzz/run*/artifacts/.
#   scripts/fuzz.sh [SECONDS [LIBFUZZER-FLAG...]]     default: 120 seconds in all
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
. scripts/parallel.sh

seconds=${1:-120}
shift || true
build=build/fuzz
cmake --workflow --preset fuzz

# fuzz NAME RUN SECONDS SEEDS...: what the run finds goes to a corpus of its
# own; the seeds stay as committed. A pass is a clean exit after inputs were
# run: libFuzzer's closing "Done N runs", one line from each job with -jobs,
# whose own logs (fuzz-N.log) it writes in RUN, where it is started.
passed=0
failed=0
fuzz() {
  local name=$1 run=$2 time=$3 status=0 seeds=() seed runs
  shift 3
  mkdir -p "$run/corpus" "$run/artifacts"
  for seed; do seeds+=("$PWD/$seed"); done
  echo "== $name: fuzzing for $time s (log: $run/log)"
  (cd "$run" && "$OLDPWD/$build/$name" -max_total_time="$time" -timeout=10 -print_final_stats=1 \
    -artifact_prefix=artifacts/ "${flags[@]}" corpus "${seeds[@]}") >"$run/log" 2>&1 || status=$?
  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE|pulse)|^stat::|^Done' "$run/log" | tail -n 12
  # Every job's runs, added up; a job that ran none makes the total 0.
  runs=$(awk '/^Done [0-9]+ runs/ { total += $2; if ($2 == 0) none = 1 }
    END { print none ? 0 : total + 0 }' "$run/log")
  if [ "$status" -ne 0 ]; then
    echo "!! $name found something (exit $status):"
    grep -v -E '^#[0-9]+[[:space:]]' "$run/log" | tail -n 60
  elif [ "$runs" -eq 0 ]; then
    echo "!! $name ran no input"
    status=1
  else
    echo "$name: $runs runs"
  fi
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
}
flags=("$@")
share=$((seconds * 2 / 5))
fuzz velmorvault_fuzz $build/run $share fuzz/corpus
# The module's seeds are programs in one session of the front's too.
fuzz velmorvault_fuzz_front $build/run-front $share fuzz/corpus-front fuzz/corpus
fuzz velmorvault_fuzz_schedule $build/run-schedule $((seconds - 2 * share)) fuzz/corpus-schedule
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
