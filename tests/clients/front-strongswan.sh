#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# strongSwan's pki with its pkcs11 plugin, loading the front with OS locking:
# `pki --print --keyid` reads the certificate by its CKA_ID, and what it shows
# is compared with openssl's reading of the committed file. (The plugin passes
# its own mutex callbacks when os_locking is off, so the module, which locks
# nothing, refuses it either way: CKR_CANT_LOCK.)
# Usage: front-strongswan.sh path/to/libvelmorvault-mt.so
. "$(dirname "$0")/front.sh"
plugin=$(package_file libstrongswan-extra-plugins libstrongswan-pkcs11.so)
require pki openssl "${plugin:-libstrongswan-pkcs11.so}"

cat >"$tmp/strongswan.conf" <<CONF
pki {
  load = pkcs11 x509 pkcs1 gmp sha1 sha2 random
  plugins {
    pkcs11 {
      modules {
        velmorvault {
          path = $front
          os_locking = yes
        }
      }
    }
  }
}
CONF
export STRONGSWAN_CONF=$tmp/strongswan.conf

run timeout 60 pki --print --type x509 --keyid "$cert_id"
succeeded "pki --print --keyid $cert_id runs"
all=$out$'\n'$err
has "the plugin loads the front" "loaded PKCS#11 v2.10 library 'velmorvault' ($front)" "$all"
has "the plugin has OS locking" "uses OS locking functions" "$all"
has "the plugin finds the token" "found token in slot 'velmorvault':0 (Velmor software slot)" "$all"
has "the plugin loads the certificate" "loaded trusted cert 'A certificate object'" "$all"

colons() { tr A-F a-f | sed 's/../&:/g; s/:$//'; }
dates() { sed 's/ GMT$//; s/  */ /g'; }
has "pki: the subject, as openssl reads it" \
  "subject:  \"$(committed -subject -nameopt sep_comma_plus_space,utf8)\"" "$out"
has "pki: the issuer, as openssl reads it" \
  "issuer:   \"$(committed -issuer -nameopt sep_comma_plus_space,utf8)\"" "$out"
has "pki: the serial number, as openssl reads it" "serial:    $(committed -serial | colons)" "$out"
has "pki: the start of validity, as openssl reads it" \
  "validity:  not before $(committed -startdate | dates), ok" "$out"
ski=$(committed -ext subjectKeyIdentifier | sed -n 's/^ *\([0-9A-F:]*\)$/\1/p' | tr -d : | colons)
has "pki: the subject key identifier, as openssl reads it" "subjkeyId: $ski" "$out"
bits=$(committed -text | sed -n 's/^ *Public-Key: (\([0-9]*\) bit)$/\1/p')
has "pki: the public key, as openssl reads it" "pubkey:    RSA $bits bits" "$out"

finish
