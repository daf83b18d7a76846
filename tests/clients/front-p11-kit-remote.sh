#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `p11-kit remote FRONT`, whose standard output is p11-kit's protocol, with
# DEBUG set and VELMORVAULT_TRACE=stderr: the trace goes to its standard error
# and the protocol stays whole. pkcs11-tool reaches it through p11-kit's client
# module (remote-socket.py gives each connection a `p11-kit remote`) and hashes
# 1 MiB, against sha1sum; the trace shows every call on standard error.
# Usage: front-p11-kit-remote.sh path/to/libvelmorvault-mt.so
. "$(dirname "$0")/front.sh"
require p11-kit pkcs11-tool sha1sum /usr/bin/python3 dpkg
client=$(package_file p11-kit-modules p11-kit-client.so)
require "${client:-p11-kit-client.so}"

socket=$tmp/remote.sock
DEBUG=1 VELMORVAULT_TRACE=stderr /usr/bin/python3 "$checks/remote-socket.py" "$socket" "$front" "$tmp/trace" \
  </dev/null >/dev/null 2>"$tmp/server.err" &
if ! serving $! "$socket"; then
  fail "remote-socket.py listens on its socket" "$(cat "$tmp/server.err")"
  finish
  exit
fi

head -c 1048576 /dev/urandom >"$tmp/in"
P11_KIT_SERVER_ADDRESS=unix:path=$socket run timeout 60 pkcs11-tool --module "$client" \
  --hash -m SHA-1 -i "$tmp/in" -o "$tmp/digest"
succeeded "through p11-kit remote, traced to standard error: --hash -m SHA-1 of 1 MiB runs"
expect "through p11-kit remote: the SHA-1 of 1 MiB equals sha1sum" \
  "$(sha1sum <"$tmp/in" | cut -d' ' -f1)" "$(hex "$tmp/digest")"
trace=$(cat "$tmp/trace")
for call in C_Initialize C_OpenSession C_DigestInit C_DigestUpdate C_DigestFinal; do
  has "the trace on p11-kit remote's standard error: $call" "VelmorVault: $call()" "$trace"
done

finish
