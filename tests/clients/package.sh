#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package as Debian's own checks see it: lintian reports no error
# and no warning on the .deb that the package workflow made, and the installed
# package's manual page is the one man finds and formats.
# Usage: package.sh DEB LIBRARY
. "$(dirname "$0")/common.sh" "$2"
need lintian man dpkg
deb=$1
[ -f "$deb" ] || missing "no package at $deb (cmake --workflow --preset package makes it)"

# Both levels named: lintian's --fail-on takes a list, and "warning" alone
# lets errors through.
run lintian --fail-on error,warning "$deb"
succeeded "lintian --fail-on error,warning $(basename "$deb")"

page=$(dpkg -L velmorvault 2>/dev/null | grep '/man7/velmorvault\.7\.gz$')
if [ -n "$page" ]; then
  expect "man finds the installed velmorvault(7)" "$page" "$(man -w 7 velmorvault 2>/dev/null)"
else
  fail "the package installs velmorvault(7)"
fi
run env MANWIDTH=80 man --warnings 7 velmorvault
succeeded "man --warnings 7 velmorvault formats the page"
expect "man --warnings 7 velmorvault: groff warns of nothing" "" "$err"
finish
