#!/usr/bin/env bash
# Installs what is missing, builds the module, and runs the walkthrough.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
cmake --preset default -DVELMORVAULT_TESTS=OFF >/dev/null
cmake --build --preset default -j "$(nproc)" --target walkthrough >/dev/null
build/default/walkthrough build/default/libvelmorvault.so
