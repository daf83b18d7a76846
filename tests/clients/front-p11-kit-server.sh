#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `p11-kit server --provider FRONT` serves the token on a socket, and pkcs11-tool
# uses it through p11-kit's client module, p11-kit-client.so: the token's
# information, the certificate (against the committed file) and digests
# (against openssl's), some from several clients at once.
# Usage: front-p11-kit-server.sh path/to/libvelmorvault-mt.so
. "$(dirname "$0")/front.sh"
require p11-kit pkcs11-tool openssl dpkg
client=$(package_file p11-kit-modules p11-kit-client.so)
require "${client:-p11-kit-client.so}"

# The server in the foreground, so that $! is its process and it ends with the
# check; -s prints the address for the client.
socket=$tmp/server.sock
p11-kit server --foreground --sh --name "$socket" --provider "$front" "pkcs11:token=VelmorVault" \
  </dev/null >"$tmp/server.out" 2>"$tmp/server.err" &
if serving $! "$socket"; then
  pass "p11-kit server listens on its socket"
else
  fail "p11-kit server listens on its socket" "$(cat "$tmp/server.out" "$tmp/server.err")"
  finish
  exit
fi
has "p11-kit server gives the socket's address" \
  "P11_KIT_SERVER_ADDRESS=unix:path=$socket; export P11_KIT_SERVER_ADDRESS;" "$(cat "$tmp/server.out")"
export P11_KIT_SERVER_ADDRESS=unix:path=$socket

tool() { run pkcs11-tool --module "$client" "$@"; }

# The client numbers the slot its own way; the token is the one it serves.
tool -T
succeeded "through the server: -T runs"
expect "through the server: one slot" 1 "$(grep -c '^Slot ' <<<"$out")"
has "through the server: token label" "token label        : VelmorVault" "$out"
has "through the server: token manufacturer" "token manufacturer : BrindlemoorSoftwareHall" "$out"
has "through the server: token model" "token model        : Soft" "$out"
has "through the server: token flags" \
  "token flags        : login required, rng, token initialized, PIN initialized, readonly, other flags=0x60" "$out"
has "through the server: serial number" "serial num         : 0000000000000000" "$out"
has "through the server: PIN lengths" "pin min/max        : 4/32" "$out"

tool --read-object --type cert --id "$cert_id" -o "$tmp/cert.der"
succeeded "through the server: --read-object --type cert runs"
same "through the server: the committed certificate" "$cert_der" "$tmp/cert.der"

hashes "through the server: " dgst

# Four clients at once, each with a connection of its own.
for i in 1 2 3 4; do
  head -c $((i * 50000)) /dev/urandom >"$tmp/many-$i"
  pkcs11-tool --module "$client" --hash -m SHA-1 -i "$tmp/many-$i" -o "$tmp/many-$i.sha1" \
    </dev/null >/dev/null 2>"$tmp/many-$i.err" &
done
wait $(jobs -p | grep -vx "$server")
for i in 1 2 3 4; do
  expect "four clients at once: client $i's SHA-1 equals openssl dgst -sha1" \
    "$(openssl dgst -sha1 -r "$tmp/many-$i" | cut -d' ' -f1)" "$(hex "$tmp/many-$i.sha1")"
done

finish
