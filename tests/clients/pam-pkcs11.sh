#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# libpam-pkcs11's tools with a configuration of their own: pkcs11_listcerts
# logs in and lists the certificate, pkcs11_inspect shows what its cn and
# subject mappers take from it, both against openssl's reading of the
# committed file. support_threads = true asks for OS locking, which only the
# front gives; the module needs false.
# Usage: pam-pkcs11.sh true|false path/to/libvelmorvault[-mt].so
threads=${1:-}
shift
. "$(dirname "$0")/common.sh"
need pkcs11_listcerts pkcs11_inspect openssl
case $threads in true | false) ;; *) missing "support_threads: true or false, not \"$threads\"" ;; esac
mappers=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)/pam_pkcs11

cat >"$tmp/pam_pkcs11.conf" <<CONF
pam_pkcs11 {
  use_pkcs11_module = velmorvault;
  pkcs11_module velmorvault {
    module = $(realpath -m -- "$module");
    slot_num = 0;
    support_threads = $threads;
    ca_dir = $tmp/ca;
    crl_dir = $tmp/crl;
    cert_policy = none;
  }
  use_mappers = cn, subject;
  mapper_search_path = $mappers;
  mapper cn { module = internal; ignorecase = false; mapfile = none; }
  mapper subject { module = internal; ignorecase = false; mapfile = none; }
}
CONF

# Both tools ask for the PIN and read it from standard input.
pam_tool() {
  out=$(printf '%s\n' "$pin" | timeout 60 "$@" config_file="$tmp/pam_pkcs11.conf" 2>"$tmp/stderr")
  rc=$?
  err=$(cat "$tmp/stderr")
}
slashed() { committed "$1" -nameopt compat; }

pam_tool pkcs11_listcerts
succeeded "support_threads = $threads: pkcs11_listcerts runs"
has "pkcs11_listcerts: one certificate" "Found '1' certificate(s)" "$out"
has "pkcs11_listcerts: the subject, as openssl reads it" "- Subject:   $(slashed -subject)" "$out"
has "pkcs11_listcerts: the issuer, as openssl reads it" "- Issuer:    $(slashed -issuer)" "$out"
has "pkcs11_listcerts: the key's algorithm" "- Algorithm: rsaEncryption" "$out"

pam_tool pkcs11_inspect
succeeded "support_threads = $threads: pkcs11_inspect runs"
cn=$(slashed -subject | sed -n 's#.*/CN=##p')
expect "pkcs11_inspect: the cn and subject mappers, as openssl reads the certificate" \
  "Printing data for mapper cn:"$'\n'"$cn"$'\n'"Printing data for mapper subject:"$'\n'"$(slashed -subject)" "$out"

finish
