#!/bin/sh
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
[ $# -eq 0 ] || exec wine "$@"
