#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# pkcs11-tool --test-fork with the front: pkcs11-tool initialises the library,
# forks, and the child calls C_Initialize again, which must succeed; then the
# parent goes on and hashes a file (against sha1sum) and reads the certificate
# (against the committed file). Both with a null argument to C_Initialize and
# with OS locking (--use-locking).
# Usage: front-fork.sh path/to/libvelmorvault-mt.so
. "$(dirname "$0")/front.sh"
require pkcs11-tool sha1sum

head -c 100000 /dev/urandom >"$tmp/input"
for locking in "" --use-locking; do
  mode=${locking:-"a null argument"}
  run pkcs11-tool --module "$front" $locking --test-fork
  succeeded "--test-fork, $mode: the child's C_Initialize succeeds"
  has "--test-fork, $mode: the child ran" "*** Calling C_Initialize in forked child process ***" "$out"

  run pkcs11-tool --module "$front" $locking --test-fork --hash -m SHA-1 -i "$tmp/input" -o "$tmp/digest"
  succeeded "--test-fork --hash, $mode: runs"
  expect "--test-fork --hash, $mode: the parent's SHA-1 after the fork equals sha1sum" \
    "$(sha1sum <"$tmp/input" | cut -d' ' -f1)" "$(hex "$tmp/digest")"

  run pkcs11-tool --module "$front" $locking --test-fork --read-object --type cert --id "$cert_id" -o "$tmp/cert.der"
  succeeded "--test-fork --read-object, $mode: runs"
  same "--test-fork --read-object, $mode: the parent reads the committed certificate" "$cert_der" "$tmp/cert.der"
  rm -f "$tmp/digest" "$tmp/cert.der"
done

finish
