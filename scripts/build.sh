#!/usr/bin/env bash
# Installs what building needs (scripts/setup.sh build), then builds both
# libraries and the walkthrough in build/default and the Debian package in
# build/package, and runs no test. Run as root (or through sudo) when
# something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
. scripts/parallel.sh
# Without the tests, so that this needs none of what they need; the default
# preset turns them on again for the next workflow.
cmake --preset default -DVELMORVAULT_TESTS=OFF >/dev/null
cmake --build --preset default
rm -f build/package/velmorvault_*.deb
cmake --workflow --preset package >/dev/null
ls build/default/libvelmorvault.so build/default/libvelmorvault-mt.so build/default/walkthrough build/package/velmorvault_*.deb
