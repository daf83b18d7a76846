#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# pkcs11-dump against the module: library information, the slot list, and the
# dump of the token after login: every object, the certificate's value, names
# and serial number against openssl's reading of the committed file.
# Usage: pkcs11-dump.sh path/to/libvelmorvault.so
. "$(dirname "$0")/common.sh"
need pkcs11-dump openssl

run pkcs11-dump info "$module"
succeeded "info runs"
has "info: Cryptoki version" "cryptokiVersion: 2.10" "$out"
has "info: manufacturer" "manufacturerID: BrindlemoorSoftwareHall" "$out"
has "info: library version" "libraryVersion: 1.10" "$out"
has "info: library description" "libraryDescription: VelmorVault" "$out"

run pkcs11-dump slotlist "$module"
succeeded "slotlist runs"
expect "slotlist: the one slot, ID 0" "0	Velmor software slot" "$(grep -P '^\d+\t' <<<"$out" | sed 's/[[:space:]]*$//')"

run pkcs11-dump dump "$module" 0 wrongpin
if [ "$rc" -ne 0 ] && grep -q 'C_Login-CKR_PIN_INCORRECT' <<<"$out$err"; then
  pass "dump with a wrong PIN: CKR_PIN_INCORRECT"
else
  fail "dump with a wrong PIN: CKR_PIN_INCORRECT" "exit status $rc"$'\n'"$out"$'\n'"$err"
fi

run pkcs11-dump dump "$module" 0 "$pin"
succeeded "dump runs"
dump=$out
has "dump: token label" "label: VelmorVault" "$dump"
has "dump: token flags" "flags: CKF_RNG,CKF_WRITE_PROTECTED,CKF_LOGIN_REQUIRED,CKF_USER_PIN_INITIALIZED,CKF_RESTORE_KEY_NOT_NEEDED,CKF_CLOCK_ON_TOKEN,CKF_TOKEN_INITIALIZED" "$dump"
expect "dump: four objects" 4 "$(grep -c '^Object [0-9]' <<<"$dump")"

# object CLASS: the dump of the one object of that class, from its "Object"
# line to the next.
object() { awk -v class="$1" '/^Object [0-9]/ { n++ } { block[n] = block[n] $0 "\n" }
  $1 == "CKA_CLASS:" && $2 == class { hit = n } END { printf "%s", block[hit] }' <<<"$dump"; }
# bytes ATTRIBUTE: the hex lines that follow ATTRIBUTE in an object's dump.
bytes() { awk -v name="$1:" '$1 == name { on = 1; next } on && /^([0-9a-f][0-9a-f] )+$/ { printf "%s", $0; next } on && NF { exit }' | tr -d ' '; }

cert=$(object CKO_CERTIFICATE)
expect "dump: the certificate's value is the committed certificate" "$(hex "$cert_der")" "$(bytes CKA_VALUE <<<"$cert")"
for field in subject issuer; do
  want=$(openssl x509 -inform DER -in "$cert_der" -noout -"$field" -nameopt compat | sed 's/^[a-z]*=//')
  has "dump: the certificate's $field, as openssl reads it" "CKA_${field^^}: $want" "$cert"
done
# The INTEGER's contents octets, with the 00 that keeps a leading 1 bit positive.
serial=$(openssl x509 -inform DER -in "$cert_der" -noout -serial | sed 's/^serial=//' | tr 'A-F' 'a-f')
[ "${serial:0:1}" \< 8 ] || serial=00$serial
expect "dump: the certificate's serial number, the INTEGER's contents" "$serial" "$(bytes CKA_SERIAL_NUMBER <<<"$cert")"
expect "dump: the certificate's ID" "$cert_id" "$(bytes CKA_ID <<<"$cert")"
has "dump: the certificate's label, with its NUL" 'CKA_LABEL: A certificate object\x00' "$cert"

key=$(object CKO_PRIVATE_KEY)
has "dump: an RSA key" "CKA_KEY_TYPE: CKK_RSA" "$key"
expect "dump: the key's modulus" 111213141516 "$(bytes CKA_MODULUS <<<"$key")"
expect "dump: the key's public exponent" 010001 "$(bytes CKA_PUBLIC_EXPONENT <<<"$key")"
expect "dump: the key's ID" "$cert_id" "$(bytes CKA_ID <<<"$key")"
has "dump: the key is sensitive" "CKA_SENSITIVE: TRUE" "$key"

data=$(object CKO_DATA)
has "dump: the data object's application, with its NUL" 'CKA_APPLICATION: An Application\x00' "$data"
expect "dump: the data object's value" cafebabedeadbeef "$(bytes CKA_VALUE <<<"$data")"

clock=$(object CKO_HW_FEATURE)
has "dump: the clock" "CKA_HW_FEATURE_TYPE: CKH_CLOCK" "$clock"

finish
