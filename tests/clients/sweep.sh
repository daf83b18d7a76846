#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# velmorvault sweep --quick of a Debian client, held against the findings
# table of docs/sweep.md: OpenSSL's pkcs11 engine 0.4.12 crashes when its
# ninth C_GetAttributeValue fails and hangs when C_OpenSession does;
# pkcs11-tool -O reports 13 failed C_GetAttributeValue calls as success and
# neither crashes nor hangs. Another version of a client fails the check,
# for the table to be brought up to date.
# Usage: sweep.sh path/to/velmorvault openssl-engine|pkcs11-tool path/to/libvelmorvault-mt.so
program=${1:-}
client=${2:-}
shift 2
. "$(dirname "$0")/common.sh"
need "$program" python3

version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null; }

# outcomes JSON: "FUNCTION@CALL OUTCOME" for each finding, sorted.
outcomes() {
  python3 -c 'import json, sys
for r in json.load(open(sys.argv[1]))["runs"]:
    if r["finding"]:
        print(r["function"] + "@" + str(r["call"]) + " " + r["outcome"])' "$1" | sort
}

case $client in
openssl-engine)
  need openssl
  have=$(version libengine-pkcs11-openssl)
  expect "libengine-pkcs11-openssl is the version of the findings table" "0.4.12-0.1" "$have"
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
  have=$(version opensc)
  expect "opensc is the version of the findings table" "0.23.0-0.3+deb12u3" "$have"
  run "$program" sweep --quick -j 2 --json "$tmp/result.json" -- pkcs11-tool --module "$module" -O
  expect "the sweep of pkcs11-tool finds something" 1 "$rc"
  found=$(outcomes "$tmp/result.json")
  expect "13 wrong successes, each at C_GetAttributeValue, and nothing else" \
    "13 C_GetAttributeValue wrong success" \
    "$(awk '{ sub(/@[0-9]+/, "", $1); print }' <<<"$found" | uniq -c | sed 's/^ *//')"
  ;;
*)
  echo "usage: $0 PROGRAM openssl-engine|pkcs11-tool LIBRARY" >&2
  exit 2
  ;;
esac
finish
