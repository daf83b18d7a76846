#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# GnuTLS's p11tool against the module: tokens, mechanisms, objects after login,
# the certificate exported by its pkcs11: URI (against openssl's reading of the
# committed file) and random bytes. The library is given with --provider
# (common.sh's p11).
# Usage: p11tool.sh path/to/libvelmorvault.so
. "$(dirname "$0")/common.sh"
need p11tool openssl /usr/bin/python3

p11 --list-tokens
succeeded "--list-tokens runs"
token=$(token_listing "$out")
has "--list-tokens: URL" "URL: $token_url" "$token"
has "--list-tokens: label" "Label: VelmorVault" "$token"
has "--list-tokens: flags" "Flags: RNG, Requires login" "$token"
has "--list-tokens: manufacturer" "Manufacturer: BrindlemoorSoftwareHall" "$token"
has "--list-tokens: model" "Model: Soft" "$token"
has "--list-tokens: serial" "Serial: 0000000000000000" "$token"

p11 --list-mechanisms "$token_url"
succeeded "--list-mechanisms runs"
expect "--list-mechanisms: MD5 and SHA-1, digest only" \
  "[0x0210] CKM_MD5 digest"$'\n'"[0x0220] CKM_SHA_1 digest" "$out"

# The key object's modulus is 6 bytes long; the certificate's key size is
# what openssl finds in the committed file.
bits=$(openssl x509 -inform DER -in "$cert_der" -noout -text | sed -n 's/^ *Public-Key: (\([0-9]*\) bit)$/\1/p')
p11 --login --set-pin="$pin" --list-all "$token_url"
succeeded "--login --list-all runs"
has "--login --list-all: the private key" "Type: Private key (RSA-48)" "$out"
has "--login --list-all: the certificate" "Type: X.509 Certificate (RSA-$bits)" "$out"
has "--login --list-all: the data object" "Type: Data" "$out"
expect "--login --list-all: key and certificate by their ID" 2 \
  "$(grep -c "^[[:space:]]*ID: $(sed 's/../&:/g; s/:$//' <<<"$cert_id")\$" <<<"$out")"

p11 --export "$cert_url" --outfile "$tmp/cert.pem"
succeeded "--export $cert_url runs"
openssl x509 -in "$tmp/cert.pem" -outform DER -out "$tmp/cert.der" 2>/dev/null
same "--export: the committed certificate, read back by openssl" "$cert_der" "$tmp/cert.der"

p11 --generate-random 32 --outfile "$tmp/random" "$token_url"
succeeded "--generate-random 32 runs"
expect "--generate-random 32: p11tool never seeds, so the start of rand()'s sequence" \
  "$(fresh_random 32)" "$(hex "$tmp/random")"

finish
