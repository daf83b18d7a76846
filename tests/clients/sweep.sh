#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# velmorvault sweep --quick of a Debian client, held against the findings
# table of docs/sweep.md: OpenSSL's pkcs11 engine 0.4.12 crashes when its
# ninth C_GetAttributeValue fails and hangs when C_OpenSession does;
# pkcs11-tool -O reports 13 failed C_GetAttributeValue calls as success;
# p11tool --list-all 13 failed calls and certutil -L 16; ssh-keygen -D
# reports every failure. None of the last four crashes or hangs. Another
# version of a client fails the check, for the table to be brought up to date.
# Usage: sweep.sh path/to/velmorvault CLIENT path/to/libvelmorvault-mt.so,
# CLIENT one of openssl-engine, pkcs11-tool, p11tool, certutil, ssh-keygen
program=${1:-}
client=${2:-}
shift 2
. "$(dirname "$0")/common.sh"
need "$program" python3

# The upstream version alone: Debian's security updates of a release change
# its revision, not what the client does on a failed call.
version() {
  local v
  v=$(dpkg-query -W -f='${Version}' "$1" 2>/dev/null)
  v=${v#*:}
  echo "${v%-*}"
}

# outcomes JSON: "FUNCTION@CALL OUTCOME" for each finding, sorted.
outcomes() {
  python3 -c 'import json, sys
for r in json.load(open(sys.argv[1]))["runs"]:
    if r["finding"]:
        print(r["function"] + "@" + str(r["call"]) + " " + r["outcome"])' "$1" | sort
}

# tally JSON: "COUNT FUNCTION OUTCOME" for the findings, a line each.
tally() {
  outcomes "$1" | awk '{ sub(/@[0-9]+/, "", $1); print }' | uniq -c | sed 's/^ *//'
}

# client_version PACKAGE VERSION: the installed PACKAGE is the VERSION that
# the findings table gives.
client_version() {
  expect "$1 is the version of the findings table (else update it in docs/sweep.md)" "$2" "$(version "$1")"
}

case $client in
openssl-engine)
  need openssl
  client_version libengine-pkcs11-openssl 0.4.12
  engine_config "$module"
  key_url="pkcs11:token=VelmorVault;id=$(sed 's/../%&/g' <<<"$cert_id");type=private;pin-value=$pin"
  OPENSSL_CONF=$tmp/openssl.cnf run "$program" sweep --quick -j 2 --timeout 5 --json "$tmp/result.json" -- \
    openssl rsa -engine pkcs11 -inform engine -noout -modulus -in "$key_url"
  expect "the sweep of the engine finds something" 1 "$rc"
  found=$(outcomes "$tmp/result.json")
  has "the engine crashes when its ninth C_GetAttributeValue fails" "C_GetAttributeValue@9 crash" "$found"
  has "the engine hangs when C_OpenSession fails" "C_OpenSession@1 hang" "$found"
  has "the reproducer is the command with the schedule" \
    "reproduce: VELMORVAULT_FAULTS='C_GetAttributeValue=@9 rv(CKR_DEVICE_ERROR)' openssl rsa -engine pkcs11 -inform engine -noout -modulus -in '$key_url'" "$out"
  ;;
pkcs11-tool)
  need pkcs11-tool
  client_version opensc 0.23.0
  run "$program" sweep --quick -j 2 --json "$tmp/result.json" -- pkcs11-tool --module "$module" -O
  expect "the sweep of pkcs11-tool finds something" 1 "$rc"
  expect "13 wrong successes, each at C_GetAttributeValue, and nothing else" \
    "13 C_GetAttributeValue wrong success" "$(tally "$tmp/result.json")"
  ;;
p11tool)
  need p11tool
  client_version gnutls-bin 3.7.9
  run "$program" sweep --quick -j 2 --json "$tmp/result.json" -- p11tool --list-all --provider "$module"
  expect "the sweep of p11tool finds something" 1 "$rc"
  expect "13 wrong successes (the token or its objects left out), and nothing else" \
    "1 C_FindObjects wrong success
1 C_FindObjectsInit wrong success
7 C_GetAttributeValue wrong success
1 C_GetSlotInfo wrong success
1 C_GetSlotList wrong success
1 C_GetTokenInfo wrong success
1 C_OpenSession wrong success" "$(tally "$tmp/result.json")"
  ;;
certutil)
  need certutil modutil
  client_version libnss3-tools 3.87.1
  # The runs share the database, a fixed path: one at a time.
  db=$tmp/db
  mkdir "$db"
  run certutil -N -d "$db" --empty-password
  succeeded "certutil -N creates the database"
  run modutil -dbdir "$db" -add VelmorVault -libfile "$module" -force
  succeeded "modutil -add"
  run "$program" sweep --quick -j 1 --json "$tmp/result.json" -- certutil -L -h all -d "$db"
  expect "the sweep of certutil finds something" 1 "$rc"
  expect "16 wrong successes (the token or its certificate left out), and nothing else" \
    "1 C_FindObjects wrong success
1 C_FindObjectsFinal wrong success
1 C_FindObjectsInit wrong success
6 C_GetAttributeValue wrong success
1 C_GetInfo wrong success
1 C_GetMechanismList wrong success
1 C_GetSlotInfo wrong success
2 C_GetSlotList wrong success
1 C_GetTokenInfo wrong success
1 C_OpenSession wrong success" "$(tally "$tmp/result.json")"
  ;;
ssh-keygen)
  need ssh-keygen
  client_version openssh-client 9.2p1
  # ssh-keygen opens read/write sessions only.
  VELMORVAULT_RW_SESSIONS=accept run "$program" sweep --quick -j 2 --json "$tmp/result.json" -- ssh-keygen -D "$module"
  expect "the sweep of ssh-keygen -D finds nothing" 0 "$rc"
  expect "no finding" "" "$(tally "$tmp/result.json")"
  expect "every run handled or absorbed: each fault reached its call" "absorbed handled" \
    "$(python3 -c 'import json, sys
print(" ".join(sorted({r["outcome"] for r in json.load(open(sys.argv[1]))["runs"]})))' "$tmp/result.json")"
  ;;
*)
  echo "usage: $0 PROGRAM openssl-engine|pkcs11-tool|p11tool|certutil|ssh-keygen LIBRARY" >&2
  exit 2
  ;;
esac
finish
