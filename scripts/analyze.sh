#!/usr/bin/env bash
# Static analysis of the module's sources (src/): clang-tidy, file by file,
# with the checks of .clang-tidy, and cppcheck with the suppressions of
# .cppcheck-suppressions (each justified there). Any finding fails the run;
# the last line counts the files clang-tidy passed and the cppcheck run.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test || exit
. scripts/parallel.sh
build=build/analyze
# The library alone, so that what it generates exists, without LTO: clang-tidy
# reads the compile commands, and GCC's LTO flags are not clang's.
mkdir -p "$build"
cmake --workflow --preset analyze >"$build/workflow.log" 2>&1 || { cat "$build/workflow.log"; exit 1; }
mapfile -t sources < <(git ls-files 'src/*.cpp')
[ ${#sources[@]} -gt 0 ] || { echo "analyze: git lists no sources under src/" >&2; exit 1; }

passed=0 failed=0
logs=$build/clang-tidy
rm -rf "$logs" && mkdir -p "$logs"
echo "== clang-tidy: ${#sources[@]} files"
# Each file's findings go to a log of its own, and its exit status beside it.
printf '%s\n' "${sources[@]}" | xargs -P "$CMAKE_BUILD_PARALLEL_LEVEL" -I{} sh -c \
  'log="$2/$(echo "$3" | tr / _)"; clang-tidy -p "$1" --quiet "$3" >"$log" 2>&1; echo $? >"$log.status"' \
  sh "$build" "$logs" {}
for source in "${sources[@]}"; do
  log="$logs/$(echo "$source" | tr / _)"
  if [ "$(cat "$log.status")" = 0 ]; then
    passed=$((passed + 1)); echo "ok - clang-tidy $source"
  else
    failed=$((failed + 1)); echo "not ok - clang-tidy $source"
    grep -Ev '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$log"
  fi
done

echo "== cppcheck"
if cppcheck --project="$build/compile_commands.json" --file-filter='src/*' \
  --enable=warning,style,performance,portability --inconclusive --std=c++20 \
  --suppressions-list=.cppcheck-suppressions --inline-suppr --error-exitcode=1 \
  --quiet -j "$CMAKE_BUILD_PARALLEL_LEVEL" --cppcheck-build-dir="$build"; then
  passed=$((passed + 1)); echo "ok - cppcheck"
else
  failed=$((failed + 1)); echo "not ok - cppcheck"
fi
echo "analysis: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
