#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# OpenSC's pkcs11-tool against the module: information, token, mechanisms,
# objects, the certificate (parsed by openssl), digests (against sha1sum and
# md5sum) and random bytes. Usage: pkcs11-tool.sh path/to/libvelmorvault.so
. "$(dirname "$0")/common.sh"
need pkcs11-tool openssl sha1sum md5sum /usr/bin/python3

tool() { run pkcs11-tool --module "$module" "$@"; }

tool -I
succeeded "-I runs"
has "-I: Cryptoki version" "Cryptoki version 2.10" "$out"
has "-I: manufacturer" "Manufacturer     BrindlemoorSoftwareHall" "$out"
has "-I: library and its version" "Library          VelmorVault (ver 1.10)" "$out"

# The token's flags 0x46F: pkcs11-tool names five of them and shows
# CKF_RESTORE_KEY_NOT_NEEDED (0x20) and CKF_CLOCK_ON_TOKEN (0x40) as "other".
for option in -L -T; do
  tool "$option"
  succeeded "$option runs"
  has "$option: the one slot" "Slot 0 (0x0): Velmor software slot" "$out"
  has "$option: token label" "token label        : VelmorVault" "$out"
  has "$option: token manufacturer" "token manufacturer : BrindlemoorSoftwareHall" "$out"
  has "$option: token model" "token model        : Soft" "$out"
  has "$option: token flags" \
    "token flags        : login required, rng, token initialized, PIN initialized, readonly, other flags=0x60" "$out"
  has "$option: serial number" "serial num         : 0000000000000000" "$out"
  has "$option: PIN lengths" "pin min/max        : 4/32" "$out"
  expect "$option: one slot only" 1 "$(grep -c '^Slot ' <<<"$out")"
done

tool -M
succeeded "-M runs"
expect "-M: MD5 and SHA-1, digest only" \
  "Supported mechanisms:"$'\n'"  MD5, digest"$'\n'"  SHA-1, digest" "$out"

# Public objects only, then all four once the user is logged in.
tool -O
succeeded "-O runs without login"
expect "-O without login: the data object and the certificate" \
  "Certificate Object; type = X.509 cert"$'\n'"Data object" \
  "$(grep -v '^ ' <<<"$out" | sed 's/^Data object [0-9]*$/Data object/' | sort)"

tool --login --pin "$pin" -O
succeeded "--login -O runs"
objects=$(grep -v '^ ' <<<"$out" | sed 's/^Data object [0-9]*$/Data object/' | sort)
expect "--login -O: four objects" 4 "$(grep -c . <<<"$objects")"
has "--login -O: the RSA private key" "Private Key Object; RSA" "$objects"
has "--login -O: the data object" "Data object" "$objects"
has "--login -O: the certificate" "Certificate Object; type = X.509 cert" "$objects"
has "--login -O: key label" "label:      An RSA private key object" "$out"
has "--login -O: data object label" "label:          'A data object'" "$out"
has "--login -O: data object application" "application:    'An Application'" "$out"
# The value is the OID's DER encoding, 06 09 2A 86 48 ...; pkcs11-tool decodes
# it as bare contents octets, so the tag and length show as the arcs 0.6.9.
has "--login -O: data object OID" "app_id:         0.6.9.42.840.113549.1.7.1" "$out"
has "--login -O: the clock, a CKO_HW_FEATURE object" "Object 4, type 5" "$out"
has "--login -O: certificate label" "label:      A certificate object" "$out"
expect "--login -O: key and certificate share the ID" 2 "$(grep -c "^ *ID: *$cert_id\$" <<<"$out")"

# Every pkcs11-tool run is a process of its own and starts with three tries,
# so it sees one wrong PIN at a time; the lockout, three wrong PINs in one
# process, is checked with PyKCS11 (pykcs11.py).
tool --login --pin wrongpin -O
if [ "$rc" -ne 0 ] && grep -q 'CKR_PIN_INCORRECT' <<<"$err"; then
  pass "a wrong PIN: CKR_PIN_INCORRECT"
else
  fail "a wrong PIN: CKR_PIN_INCORRECT" "exit status $rc"$'\n'"$err"
fi

tool --read-object --type cert --id "$cert_id" -o "$tmp/cert.der"
succeeded "--read-object --type cert --id $cert_id runs"
same "the certificate is the committed one, byte for byte" "$cert_der" "$tmp/cert.der"
for field in subject issuer; do
  want=$(openssl x509 -inform DER -in "$cert_der" -noout -"$field") || want="(the committed file does not parse)"
  got=$(openssl x509 -inform DER -in "$tmp/cert.der" -noout -"$field" 2>&1) || got="(does not parse) $got"
  expect "openssl x509 reads the certificate's $field" "$want" "$got"
done

hashes "" sum

# --test opens a read/write session: refused by default, run whole with the setting.
tool --test --login --pin "$pin"
if [ "$rc" -ne 0 ] && grep -q CKR_TOKEN_WRITE_PROTECTED <<<"$out$err"; then
  pass "--test without VELMORVAULT_RW_SESSIONS: CKR_TOKEN_WRITE_PROTECTED"
else
  fail "--test without VELMORVAULT_RW_SESSIONS: CKR_TOKEN_WRITE_PROTECTED" "exit status $rc"$'\n'"$out"$'\n'"$err"
fi
VELMORVAULT_RW_SESSIONS=accept tool --test --login --pin "$pin"
succeeded "--test with VELMORVAULT_RW_SESSIONS=accept runs"
for line in "all 4 digest functions seem to work" "MD5: OK" "SHA-1: OK" "No errors"; do
  has "--test with VELMORVAULT_RW_SESSIONS=accept: $line" "$line" "$out"
done

tool --generate-random 32 -o "$tmp/random"
succeeded "--generate-random 32 runs"
expect "--generate-random 32: pkcs11-tool never seeds, so the start of rand()'s sequence" \
  "$(fresh_random 32)" "$(hex "$tmp/random")"

finish
