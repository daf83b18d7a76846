#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# GnuTLS's p11tool under VELMORVAULT_FAULTS: while the token is absent or
# removed, no token is listed and the certificate cannot be exported; inserted
# at p11tool's first C_GetSlotList, the token is listed by its URL and the
# committed certificate is exported, while an insert at the second comes too
# late (p11tool reads the slot list once).
# Usage: p11tool-faults.sh path/to/libvelmorvault.so
. "$(dirname "$0")/common.sh"
need p11tool openssl

# SCHEDULE|whether p11tool finds the token
while IFS='|' read -r schedule found; do
  name="VELMORVAULT_FAULTS='$schedule'"
  VELMORVAULT_FAULTS=$schedule p11 --list-tokens
  succeeded "$name: --list-tokens runs"
  rm -f "$tmp/cert.pem" "$tmp/cert.der"
  if [ "$found" = yes ]; then
    has "$name: --list-tokens lists the token" "URL: $token_url" "$(token_listing "$out")"
    VELMORVAULT_FAULTS=$schedule p11 --export "$cert_url" --outfile "$tmp/cert.pem"
    succeeded "$name: --export runs"
    openssl x509 -in "$tmp/cert.pem" -outform DER -out "$tmp/cert.der" 2>/dev/null
    same "$name: --export: the committed certificate, read back by openssl" "$cert_der" "$tmp/cert.der"
  else
    expect "$name: --list-tokens lists no token" "" "$out"
    VELMORVAULT_FAULTS=$schedule p11 --export "$cert_url" --outfile "$tmp/cert.pem"
    exited_nonzero "$name: --export fails"
    expect "$name: --export writes no certificate" "" "$(cat "$tmp/cert.pem" 2>/dev/null)"
  fi
done <<'TABLE'
|yes
absent|no
absent; C_GetSlotList=@1 insert|yes
absent; C_GetSlotList=@2 insert|no
C_GetTokenInfo=@1 remove|no
TABLE

finish
