#!/bin/bash
# Runs a Windows program under Wine: wine.sh PREFIX PROGRAM [ARGUMENTS...]
# The prefix belongs to one build tree; without a program, wine.sh only makes
# it (the build does that once). Whatever needs it first makes it, under a
# lock, so that programs started together wait for one wineboot.
set -e
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -e "$prefix/.made" ]; then
  mkdir -p "$prefix"
  flock "$prefix/.lock" sh -c '
    [ -e "$WINEPREFIX/.made" ] && exit 0
    wineboot --init >/dev/null 2>&1
    wineserver --wait
    touch "$WINEPREFIX/.made"'
fi
[ $# -gt 0 ] || exit 0
# On a busy machine Wine now and then fails on its own side: it cannot start
# a program at all ("ShellExecuteEx failed"), or loses its server while a
# program ends ("wine client error"), or dies of a signal itself once the
# program has finished. Such a run, and only such, is tried once more: a fault
# in the program is a Windows exception, which Wine reports ("Unhandled page
# fault") with an exit status below 128. The program's output is shown when it
# has ended, its standard error last.
output=$(mktemp)
errors=$(mktemp)
trap 'rm -f "$output" "$errors"' EXIT
for try in 1 2; do
  rc=0
  wine "$@" >"$output" 2>"$errors" || rc=$?
  cat "$output"
  cat "$errors" >&2
  [ $rc -ne 0 ] && [ $try -eq 1 ] || exit $rc
  [ $rc -ge 128 ] || grep -qs -e "ShellExecuteEx failed" -e "^wine client error" "$output" "$errors" || exit $rc
  echo "wine.sh: Wine failed on its own side (exit status $rc); the program runs once more" >&2
done
