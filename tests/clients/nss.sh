#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# NSS against the module, in a temporary database: modutil adds and lists it,
# certutil lists the certificate and, logged in, exports it (against the
# committed file). Usage: nss.sh path/to/libvelmorvault.so
. "$(dirname "$0")/common.sh"
need modutil certutil

db=sql:$tmp/nssdb
mkdir "$tmp/nssdb"
printf '%s\n' "$pin" >"$tmp/pin"

run certutil -N -d "$db" --empty-password
succeeded "certutil -N creates the database"

run modutil -dbdir "$db" -add VelmorVault -libfile "$module" -force
succeeded "modutil -add"
has "modutil -add: added" 'Module "VelmorVault" added to database.' "$out"

run modutil -dbdir "$db" -list VelmorVault
succeeded "modutil -list VelmorVault"
for line in "Name: VelmorVault" "Library file: $module" "PKCS #11 Version 2.10" "Library Version: 1.10" \
  "Manufacturer: BrindlemoorSoftwareHall" "Description: VelmorVault" "Slot: Velmor software slot" \
  "Token Name: VelmorVault" "Token Model: Soft" "Token Serial Number: 0000000000000000" \
  "Access: Write Protected" "Login Type: Login required" "User Pin: Initialized"; do
  has "modutil -list: $line" "$line" "$out"
done

# Without a PIN file certutil asks for the PIN; with no terminal to ask on it
# lists what is visible without login.
run certutil -L -d "$db" -h all
succeeded "certutil -L -h all"
listed "certutil -L -h all: lists the certificate" ,, "$out"

# Logged in, NSS sees the private key with the certificate's CKA_ID as well
# and lists the certificate as a user certificate.
run certutil -L -d "$db" -h all -f "$tmp/pin"
succeeded "certutil -L -h all -f PINFILE"
listed "certutil -L -h all, logged in: the certificate has its key" u,u,u "$out"

run_to "$tmp/cert.der" certutil -L -d "$db" -h VelmorVault -f "$tmp/pin" -n "$nickname" -r
succeeded "certutil -L -h VelmorVault -n '$nickname' -r"
same "certutil -r: the committed certificate, byte for byte" "$cert_der" "$tmp/cert.der"

finish
