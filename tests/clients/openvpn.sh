#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# OpenVPN's --show-pkcs11-ids (through pkcs11-helper) against the module: the
# one certificate, its subject and serial number against openssl's reading of
# the committed file, and the ID that --pkcs11-id takes.
# Usage: openvpn.sh path/to/libvelmorvault.so
. "$(dirname "$0")/common.sh"
need openvpn openssl

run openvpn --show-pkcs11-ids "$module"
succeeded "--show-pkcs11-ids runs"
expect "--show-pkcs11-ids: one certificate" 1 "$(grep -c '^Certificate$' <<<"$out")"
subject=$(openssl x509 -inform DER -in "$cert_der" -noout -subject -nameopt sep_comma_plus_space,utf8 | sed 's/^subject=//')
has "--show-pkcs11-ids: the certificate's subject, as openssl reads it" "DN:             $subject" "$out"
serial=$(openssl x509 -inform DER -in "$cert_der" -noout -serial | sed 's/^serial=//')
has "--show-pkcs11-ids: the certificate's serial number, as openssl reads it" "Serial:         $serial" "$out"
# pkcs11-helper's token ID is manufacturer/model/serial/label, then the CKA_ID.
has "--show-pkcs11-ids: the serialized ID" \
  "Serialized id:  BrindlemoorSoftwareHall/Soft/0000000000000000/VelmorVault/$cert_id" "$out"

finish
