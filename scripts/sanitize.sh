#!/usr/bin/env bash
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# 64-bit and 32-bit (workflows asan and asan-m32), the front's suites with their
# threads under ThreadSanitizer (workflow tsan), then the walkthrough under
# valgrind memcheck on both libraries, traced and untraced. Every part runs;
# any report fails the script.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test || exit
. scripts/parallel.sh
status=0
cmake --workflow --preset asan || status=1
cmake --workflow --preset asan-m32 || status=1
cmake --workflow --preset tsan || status=1

echo "== valgrind memcheck: the walkthrough"
# The default build's walkthrough: after the default workflow, nothing to build.
build=build/default
cmake --preset default >/dev/null && cmake --build --preset default --target walkthrough >/dev/null || exit 1
memcheck=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect,possible
  --track-origins=yes --quiet)
passed=0 failed=0
for lib in libvelmorvault libvelmorvault-mt; do
  for run in untraced traced; do
    trace=()
    [ "$run" = traced ] && trace=(DEBUG=)
    log=$build/valgrind-$lib-$run.log
    # The transcript goes to the log; valgrind's reports go to standard error.
    if env -u DEBUG "${trace[@]}" "${memcheck[@]}" "$build/walkthrough" "$build/$lib.so" >"$log"; then
      passed=$((passed + 1)); echo "ok - walkthrough, $lib, $run"
    else
      failed=$((failed + 1)); echo "not ok - walkthrough, $lib, $run (transcript: $log)"
    fi
  done
done
echo "valgrind: $passed passed, $failed failed"
[ "$failed" -eq 0 ] || status=1
exit "$status"
