#!/usr/bin/env bash
# Static analysis of the module's sources (src/): clang-tidy with the checks
# of .clang-tidy and cppcheck with the suppressions of .cppcheck-suppressions
# (each justified there). Either one's finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
build=build/analyze
# Without LTO: clang-tidy reads the compile commands, and GCC's LTO flags are not clang's.
cmake --preset default -B "$build" -DVELMORVAULT_TESTS=OFF -DVELMORVAULT_LTO=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# Builds the library first, so that any source it generates exists.
cmake --build "$build" -j "$(nproc)" --target velmorvault >/dev/null
mapfile -t sources < <(git ls-files 'src/*.cpp' 'src/**/*.cpp')

echo "== clang-tidy: ${#sources[@]} files"
clang-tidy -p "$build" --quiet "${sources[@]}"

echo "== cppcheck"
cppcheck --project="$build/compile_commands.json" --file-filter='src/*' \
  --enable=warning,style,performance,portability --inconclusive --std=c++20 \
  --suppressions-list=.cppcheck-suppressions --inline-suppr --error-exitcode=1 \
  --quiet -j "$(nproc)" --cppcheck-build-dir="$build"
echo "analysis: 2 passed, 0 failed"
