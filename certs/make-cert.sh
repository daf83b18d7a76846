#!/bin/sh
# Makes velmorvault.der, the certificate that the token's certificate object
# carries: the token's own RSA key, certified by a key of its maker. Run once;
# the certificate is committed and the build embeds it. Both private keys live
# only in a temporary directory and are gone when the script ends.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/token.ext" <<'EXT'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EXT

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 36500 -set_serial 1 \
    -subj "/O=BrindlemoorSoftwareHall/CN=BrindlemoorSoftwareHall" \
    -keyout "$work/maker.key" -out "$work/maker.pem"
openssl req -new -newkey rsa:2048 -nodes -sha256 \
    -subj "/O=BrindlemoorSoftwareHall/CN=VelmorVault" \
    -keyout "$work/token.key" -out "$work/token.csr"
openssl x509 -req -in "$work/token.csr" -CA "$work/maker.pem" -CAkey "$work/maker.key" \
    -set_serial 0x9E4D0C7A5B31E2F6 -days 36500 -sha256 -extfile "$work/token.ext" \
    -outform DER -out "$here/velmorvault.der"
