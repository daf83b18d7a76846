#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# GnuTLS's certtool reads the RSA private key object by its pkcs11: URI and
# prints its public key, against the SubjectPublicKeyInfo that openssl builds
# from the key's modulus 11 12 13 14 15 16 and exponent 65537.
# Usage: certtool.sh path/to/libvelmorvault.so
. "$(dirname "$0")/common.sh"
need certtool openssl

key_url="pkcs11:token=VelmorVault;id=$(sed 's/../%&/g' <<<"$cert_id");type=private"

cat >"$tmp/spki.cnf" <<'CNF'
asn1 = SEQUENCE:spki
[spki]
algorithm = SEQUENCE:rsa
key = BITWRAP,SEQUENCE:key
[rsa]
oid = OID:rsaEncryption
parameters = NULL
[key]
n = INTEGER:0x111213141516
e = INTEGER:65537
CNF
openssl asn1parse -genconf "$tmp/spki.cnf" -out "$tmp/spki.der" >/dev/null
want_pem=$(openssl pkey -pubin -inform DER -in "$tmp/spki.der")
want_pin=$(openssl dgst -sha256 -binary "$tmp/spki.der" | base64)

GNUTLS_PIN=$pin run certtool --provider "$module" --pubkey-info --load-privkey "$key_url"
succeeded "--pubkey-info --load-privkey by URI runs"
has "--pubkey-info: an RSA key" "Public Key Algorithm: RSA" "$out"
has "--pubkey-info: the modulus" "11:12:13:14:15:16" "$out"
has "--pubkey-info: the exponent" "01:00:01" "$out"
has "--pubkey-info: the key's pin-sha256, as openssl computes it" "pin-sha256:$want_pin" "$out"
expect "--pubkey-info: the public key, as openssl builds it" "$want_pem" \
  "$(sed -n '/^-----BEGIN PUBLIC KEY-----$/,/^-----END PUBLIC KEY-----$/p' <<<"$out")"

finish
