#!/bin/sh
# Runs a Windows program under Wine: wine.sh PREFIX PROGRAM [ARGUMENTS...]
# The prefix belongs to one build tree. The first program to need it makes it,
# under a lock, so that tests started together wait for one wineboot instead of
# racing to make the same prefix.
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
exec wine "$@"
