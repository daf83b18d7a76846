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
# What it made, as the README lists it.
made() {
  [ -e "$1" ] || { echo "scripts/build.sh: $1 was not made" >&2; exit 1; }
  printf '%-48s %s\n' "$1" "$2"
}
made build/default/libvelmorvault.so "the module"
made build/default/libvelmorvault-mt.so "the front (see Loading either library)"
made build/default/walkthrough "the walkthrough"
debs=(build/package/velmorvault_*.deb)
made "${debs[0]}" "the package"
