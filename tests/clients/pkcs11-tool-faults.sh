#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# OpenSC's pkcs11-tool under VELMORVAULT_FAULTS: a C_Login that the schedule
# refuses is reported by the code's name and value (from p11-kit's pkcs11.h),
# and the same command logs in when the schedule does not fire; a short buffer
# on the certificate's read stops --read-object, and one on the size query
# changes nothing. Usage: pkcs11-tool-faults.sh path/to/libvelmorvault.so
. "$(dirname "$0")/common.sh"
need pkcs11-tool timeout "$pkcs11_h"

tool() { run timeout 60 pkcs11-tool --module "$module" "$@"; }

# value NAME: the code's value as pkcs11-tool writes it, 0xa3 for CKR_PIN_EXPIRED.
value() { sed -n "s/^#define $1[[:space:]]*(\(0x[0-9a-f]*\)UL)\$/\1/p" "$pkcs11_h"; }

# SCHEDULE|the code pkcs11-tool reports, or nothing when it logs in. pkcs11-tool
# logs in once: a second C_Login never comes.
while IFS='|' read -r schedule code; do
  name="--login -O with VELMORVAULT_FAULTS='$schedule'"
  VELMORVAULT_FAULTS=$schedule tool --login --pin "$pin" -O
  if [ -z "$code" ]; then
    succeeded "$name runs"
    has "$name: logged in, the private key is listed" "Private Key Object; RSA" "$out"
    continue
  fi
  exited_nonzero "$name exits non-zero"
  has "$name: $code reported" "error: PKCS11 function C_Login failed: rv = $code ($(value "$code"))" "$err"
  expect "$name: no private key listed" 0 "$(grep -c 'Private Key Object' <<<"$out")"
done <<'TABLE'
C_Login=rv(CKR_PIN_EXPIRED)|CKR_PIN_EXPIRED
C_Login=@1 rv(CKR_PIN_LOCKED)|CKR_PIN_LOCKED
C_Login=1* rv(CKR_DEVICE_ERROR)|CKR_DEVICE_ERROR
C_Login=@2 rv(CKR_PIN_EXPIRED)|
|
TABLE

# --read-object asks for CKA_VALUE's size, then for the value: the second call
# is the one that a short buffer stops, and pkcs11-tool does not ask again.
read_cert=(--read-object --type cert --id "$cert_id" -o "$tmp/cert.der")
name="--read-object, the value's read short"
VELMORVAULT_FAULTS='C_GetAttributeValue=@2 short' tool "${read_cert[@]}"
exited_nonzero "$name: exits non-zero"
has "$name: reported" "error: get CKA_VALUE failed" "$err"
expect "$name: no file written" "" "$(hex "$tmp/cert.der")"

name="--read-object, the size query short"
VELMORVAULT_FAULTS='C_GetAttributeValue=@1 short' tool "${read_cert[@]}"
succeeded "$name: runs"
same "$name: the committed certificate" "$cert_der" "$tmp/cert.der"

finish
