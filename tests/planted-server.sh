#!/bin/sh
# SPDX-License-Identifier: MIT
# The planted client through p11-kit: `p11-kit server` serves LIBRARY's token,
# and the client loads p11-kit's client module. The server is the library's
# caller, so each of its calls is a site of its own.
# Usage: planted-server.sh PLANTED LIBRARY MODE MARKER (the marker names the
# server's socket too, so that a test finds the server by it)
planted=$1 library=$2 marker=$4
shift 2
client=$(dpkg -L p11-kit-modules | grep '/p11-kit-client\.so$' | head -n 1)
socket=${TMPDIR:-/tmp}/planted-server-$marker-$$.sock
p11-kit server --foreground --name "$socket" --provider "$library" "pkcs11:token=VelmorVault" \
  </dev/null >/dev/null 2>&1 &
server=$!
tries=0
while [ ! -S "$socket" ] && [ $tries -lt 200 ]; do
  sleep 0.02
  tries=$((tries + 1))
done
P11_KIT_SERVER_ADDRESS=unix:path=$socket "$planted" "$client" "$@"
rc=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
exit $rc
