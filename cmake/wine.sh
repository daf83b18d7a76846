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
# On a busy machine Wine now and then fails to start a program at all
# ("ShellExecuteEx failed"): such a start, and only such, is tried once more.
# The program's output is shown when it has ended, its standard error last.
output=$(mktemp)
errors=$(mktemp)
trap 'rm -f "$output" "$errors"' EXIT
for try in 1 2; do
  rc=0
  wine "$@" >"$output" 2>"$errors" || rc=$?
  cat "$output"
  cat "$errors" >&2
  [ $rc -ne 0 ] && [ $try -eq 1 ] && grep -qs "ShellExecuteEx failed" "$output" "$errors" || exit $rc
done
