#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# OpenSSL's pkcs11 engine (libp11) loaded directly, with the front as its
# MODULE_PATH and no p11-kit between: the engine asks for OS locking, which the
# front grants. It reads the certificate by its URI (against the committed
# file) and the RSA private key object's public parts.
# Usage: front-openssl.sh path/to/libvelmorvault-mt.so
. "$(dirname "$0")/front.sh"
require openssl /usr/bin/python3
engines=$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')
require "$engines/pkcs11.so"

key_url="pkcs11:token=VelmorVault;id=$id_url;type=private;pin-value=$pin"

run /usr/bin/python3 "$checks/engine-cert.py" "$front" "$cert_url" "$tmp/cert.der"
succeeded "the engine's LOAD_CERT_CTRL loads $cert_url"
same "the engine's certificate is the committed one, byte for byte" "$cert_der" "$tmp/cert.der"

engine_config "$front"
export OPENSSL_CONF=$tmp/openssl.cnf

# The key object's CKA_MODULUS is 11 12 13 14 15 16, its exponent 01 00 01.
run openssl rsa -engine pkcs11 -inform engine -in "$key_url" -noout -modulus
succeeded "openssl rsa -engine pkcs11 logs in and reads the key"
has "the key's modulus" "Modulus=111213141516" "$out"

run openssl rsa -engine pkcs11 -inform engine -in "$key_url" -noout -text
has "the key's public exponent" "Exponent: 65537 (0x10001)" "$out"

# A wrong PIN reaches the token and is answered CKR_PIN_INCORRECT.
run openssl rsa -engine pkcs11 -inform engine -in "${key_url%;pin-value=*};pin-value=wrongpin" -noout -modulus
if [ "$rc" -ne 0 ] && grep -q 'PIN incorrect' <<<"$err"; then
  pass "a wrong PIN: CKR_PIN_INCORRECT"
else
  fail "a wrong PIN: CKR_PIN_INCORRECT" "exit status $rc"$'\n'"$out"$'\n'"$err"
fi

finish
