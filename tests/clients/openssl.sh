#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# OpenSSL with libp11's pkcs11 engine, which loads p11-kit-proxy.so unless told
# otherwise: through the proxy it logs in and reads the RSA private key object's
# public parts. Loaded directly, the engine asks the module for OS locking and
# does not retry, so the module is out of its reach. Through the proxy it
# reaches the front, which the installed package registers with p11-kit, so
# this checks the installed package only.
# Usage: openssl.sh /usr/lib/.../pkcs11/libvelmorvault.so
. "$(dirname "$0")/common.sh"
need openssl
engines=$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')
need "$engines/pkcs11.so"

key_url="pkcs11:token=VelmorVault;id=$(sed 's/../%&/g' <<<"$cert_id");type=private;pin-value=$pin"

# The key object's CKA_MODULUS is 11 12 13 14 15 16, its exponent 01 00 01.
run openssl rsa -engine pkcs11 -inform engine -in "$key_url" -noout -modulus
succeeded "through the proxy: openssl rsa -engine pkcs11 reads the key"
has "through the proxy: the key's modulus" "Modulus=111213141516" "$out"

run openssl rsa -engine pkcs11 -inform engine -in "$key_url" -noout -text
has "through the proxy: the key's public exponent" "Exponent: 65537 (0x10001)" "$out"

# Told to load the module itself, the engine is refused: CKR_CANT_LOCK.
engine_config "$module"
OPENSSL_CONF=$tmp/openssl.cnf run openssl rsa -engine pkcs11 -inform engine -in "$key_url" -noout -modulus
if [ "$rc" -ne 0 ] && grep -q "Cannot lock" <<<"$err"; then
  pass "loaded directly: the engine asks for OS locking and gets CKR_CANT_LOCK"
else
  fail "loaded directly: the engine asks for OS locking and gets CKR_CANT_LOCK" "exit status $rc"$'\n'"$out"$'\n'"$err"
fi

finish
