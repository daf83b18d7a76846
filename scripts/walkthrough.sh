#!/usr/bin/env bash
# Installs what is missing, builds the module, and runs the walkthrough.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
cmake --preset default -B build/walkthrough -DVELMORVAULT_TESTS=OFF >/dev/null
cmake --build build/walkthrough -j "$(nproc)" --target walkthrough >/dev/null
build/walkthrough/walkthrough build/walkthrough/libvelmorvault.so
