#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the suites 64-bit
# and 32-bit, on Linux and (the DLLs under Wine) on Windows, the digest
# primitives on s390x, the client checks, the commands of the README and
# docs/, a quick benchmark run, the sanitizers, the static analysis and a
# bounded fuzzing run.
# Every step runs even when one before it failed; the last line adds up what
# the runners counted, and the exit status is non-zero if any step failed.
# Steps are timed, so that CI's log shows where its time goes.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test || exit
. scripts/parallel.sh

passed=0 failed=0 skipped=0 status=0 failures=""
out=$(mktemp) fuzzed=$(mktemp)
trap 'rm -f "$out" "$fuzzed"' EXIT

# Runs a step with its output shown, and adds up its runners' counts: ctest's
# summaries (with the tests it lists as skipped) and the scripts' own
# "word: N passed, N failed" lines. A step that fails without counting a
# failure (a build error, a check outside the runners) counts as one.
step() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@" 2>&1 | tee "$out"
  local rc=${PIPESTATUS[0]} p f s
  echo "== $name: exit $rc after $((SECONDS - start)) s"
  read -r p f s < <(awk '
    /^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+$/ { p += $NF - $4; f += $4 }
    /^\t *[0-9]+ - .* \(Skipped\)$/ { p--; s++ }
    /^[A-Za-z0-9_-]+: [0-9]+ passed, [0-9]+ failed(, [0-9]+ skipped)?$/ { p += $2; f += $4; s += $6 }
    END { print p + 0, f + 0, s + 0 }' "$out")
  if [ "$rc" -ne 0 ]; then
    status=1
    [ "$f" -gt 0 ] || f=1
  fi
  # What failed is named again at the end, where a truncated log still shows
  # it: the tests, and what stopped a build or a package (CMake's and CPack's
  # errors with their message, the compiler's and the linker's errors).
  if [ "$rc" -ne 0 ] || [ "$f" -gt 0 ]; then
    failures+="failed in $name:"$'\n'
    failures+=$(awk '
      /^The following tests FAILED:$/ { listing = 1; next }
      listing && /^\t/ { print; next }
      { listing = 0 }
      /^not ok / { print "\t" $0 }
      /^(CMake|CPack) Error/ { print "\t" $0; message = /^CMake Error/; next }
      message && /^  / { print "\t" $0; next }
      { message = 0 }
      /^[^ #][^ ]*:[0-9]+:([0-9]+:)? (fatal )?error: / || /: undefined reference to / { print "\t" $0 }' "$out" |
      head -n 40)$'\n'
  fi
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
}

# The fuzzer's two minutes are mostly one core's: they run beside the other
# steps, and its output is shown in its place at the end.
bash scripts/fuzz.sh 120 >"$fuzzed" 2>&1 &
fuzzer=$!

step "64-bit" cmake --workflow --preset default
step "32-bit" cmake --workflow --preset m32
step "Windows 32-bit: the DLL, its suites under Wine" cmake --workflow --preset windows-x86
step "Windows 64-bit: the DLL, its suites under Wine, the zip of both" cmake --workflow --preset windows-x64
step "big-endian (s390x under qemu-user): the digest primitives" cmake --workflow --preset s390x
step "clients: the build tree's module and the installed package" bash scripts/clients.sh
step "README and docs/: their commands, block by block, from a fresh clone" bash scripts/readme.sh
step "benchmarks, quick (proves they run; figures are not judged)" bash scripts/bench.sh --quick
step "sanitizers: the suite under ASan+UBSan (64- and 32-bit), the walkthrough under valgrind" bash scripts/sanitize.sh
step "static analysis: clang-tidy and cppcheck over src/" bash scripts/analyze.sh
step "the front's locks: clang's thread-safety analysis, and a unit breaking it refused" cmake --workflow --preset clang-tsa
fuzzing=0
wait "$fuzzer" || fuzzing=$?
step "fuzzing: a bounded run from the seed corpus" sh -c 'cat "$1"; exit "$2"' sh "$fuzzed" "$fuzzing"

printf '%s' "$failures"
echo "total: $passed passed, $failed failed, $skipped skipped"
exit "$status"
