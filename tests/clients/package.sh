#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package as Debian's own checks see it: lintian reports no error
# and no warning on the .deb that the package workflow made, and the installed
# package's manual pages, velmorvault(7) and the program's velmorvault(1), are
# the ones man finds and formats.
# Usage: package.sh DEB LIBRARY
. "$(dirname "$0")/common.sh" "$2"
need lintian man dpkg
deb=$1
[ -f "$deb" ] || missing "no package at $deb (cmake --workflow --preset package makes it)"

# Both levels named: lintian's --fail-on takes a list, and "warning" alone
# lets errors through.
run lintian --fail-on error,warning "$deb"
succeeded "lintian --fail-on error,warning $(basename "$deb")"
# lintian tells of a program built without PIE, relro or bind-now only at
# the level "info".
run lintian --display-info "$deb"
expect "lintian: /usr/bin/velmorvault is built with PIE, relro and bind-now" "" \
  "$(grep -E '^[A-Z]: velmorvault: hardening-no-(pie|relro|bindnow) \[usr/bin/velmorvault\]' <<<"$out")"

# manual NAME SECTION: the package installs NAME(SECTION), the page that man
# finds and formats without a warning from groff.
manual() {
  local page
  page=$(dpkg -L velmorvault 2>/dev/null | grep "/man$2/$1\\.$2\\.gz\$")
  if [ -n "$page" ]; then
    expect "man finds the installed $1($2)" "$page" "$(man -w "$2" "$1" 2>/dev/null)"
  else
    fail "the package installs $1($2)"
  fi
  run env MANWIDTH=80 man --warnings "$2" "$1"
  succeeded "man --warnings $2 $1 formats the page"
  expect "man --warnings $2 $1: groff warns of nothing" "" "$err"
}
manual velmorvault 7
manual velmorvault 1
finish
