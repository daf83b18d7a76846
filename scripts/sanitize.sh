#!/usr/bin/env bash
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# 64-bit and 32-bit (presets asan and asan-m32), then the walkthrough under
# valgrind memcheck, traced and untraced; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
jobs=$(nproc)
bash scripts/presets.sh asan asan-m32

echo "== valgrind memcheck: the walkthrough"
cmake --preset default -B build/valgrind -DVELMORVAULT_TESTS=OFF >/dev/null
cmake --build build/valgrind -j "$jobs" --target walkthrough >/dev/null
memcheck=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect,possible
  --track-origins=yes --quiet)
"${memcheck[@]}" build/valgrind/walkthrough build/valgrind/libvelmorvault.so >build/valgrind/untraced.log
DEBUG= "${memcheck[@]}" build/valgrind/walkthrough build/valgrind/libvelmorvault.so >build/valgrind/traced.log
echo "valgrind: 2 passed, 0 failed"
