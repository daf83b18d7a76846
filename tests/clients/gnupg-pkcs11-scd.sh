#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# GnuPG's agent with gnupg-pkcs11-scd as its smart-card daemon: `SCD LEARN`
# lists the certificate and its key pair (the keygrip against one computed
# from openssl's reading of the committed file), `SCD READCERT` and gpgsm's
# --learn-card bring back the committed certificate, byte for byte.
# Usage: gnupg-pkcs11-scd.sh path/to/libvelmorvault.so (or the front)
. "$(dirname "$0")/common.sh"
need gpg-connect-agent gpg-agent gpgsm gpgconf gnupg-pkcs11-scd openssl sha1sum xxd

# The daemon loads the library from its own directory: the path is absolute.
module=$(realpath -m -- "$module")
export GNUPGHOME=$tmp/gnupg
mkdir -m 700 "$GNUPGHOME"
cat >"$GNUPGHOME/gpg-agent.conf" <<CONF
scdaemon-program $(command -v gnupg-pkcs11-scd)
CONF
cat >"$GNUPGHOME/gnupg-pkcs11-scd.conf" <<CONF
providers velmorvault
provider-velmorvault-library $module
CONF
# No directory manager: gpgsm would start one to look the issuer up.
echo disable-dirmngr >"$GNUPGHOME/gpgsm.conf"
# The agent and the daemon outlive the commands that start them.
trap 'gpgconf --kill all >/dev/null 2>&1; rm -rf "$tmp"' EXIT

agent() { run timeout 60 gpg-connect-agent "$@" /bye; }

# pkcs11-helper's ID: manufacturer/model/serial/label of the token, then CKA_ID.
id=BrindlemoorSoftwareHall/Soft/0000000000000000/VelmorVault/$cert_id
# The keygrip of an RSA key is the SHA-1 of its modulus as an unsigned
# big-endian integer with a leading zero byte when its top bit is set.
modulus=$(committed -modulus)
case $modulus in [89A-F]*) modulus=00$modulus ;; esac
keygrip=$(xxd -r -p <<<"$modulus" | sha1sum | cut -d' ' -f1 | tr a-f A-F)
subject=$(committed -subject -nameopt compat)

agent 'SCD LEARN'
succeeded "SCD LEARN runs"
has "SCD LEARN: the application" "S APPTYPE PKCS11" "$out"
has "SCD LEARN: the certificate" "S CERTINFO 101 $id" "$out"
has "SCD LEARN: the key pair, its keygrip from the committed certificate's modulus" "S KEYPAIRINFO $keygrip $id" "$out"
has "SCD LEARN: the key's name, the committed certificate's subject" \
  "S KEY-FRIEDNLY $keygrip $subject on VelmorVault" "$out"
has "SCD LEARN: OK" "OK" "$out"

agent "/datafile $tmp/readcert.der" "SCD READCERT $id"
succeeded "SCD READCERT runs"
same "SCD READCERT: the committed certificate, byte for byte" "$cert_der" "$tmp/readcert.der"

run timeout 60 gpgsm --batch --learn-card
succeeded "gpgsm --learn-card runs"
run_to "$tmp/exported.der" gpgsm --batch --export "CN=VelmorVault"
succeeded "gpgsm --export of the learned certificate runs"
same "gpgsm --learn-card: the committed certificate, byte for byte" "$cert_der" "$tmp/exported.der"

finish
