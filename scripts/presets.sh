#!/usr/bin/env bash
# Builds and runs the test suite of each CMake preset named: presets.sh default m32
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
for preset in "$@"; do
  echo "== $preset: build"
  cmake --preset "$preset" -DVELMORVAULT_TESTS=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$jobs"
done
