#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# OpenSSH, which opens read/write sessions only: without a setting ssh-keygen
# -D stops at CKR_TOKEN_WRITE_PROTECTED; with VELMORVAULT_RW_SESSIONS=accept
# it prints the certificate's key, equal to what ssh-keygen makes of the
# committed certificate's public key, and ssh-agent (ssh-add -s) holds the key
# and refuses to sign with it (the token has no signing mechanism).
# Usage: openssh.sh path/to/libvelmorvault[-mt].so
. "$(dirname "$0")/common.sh"
need ssh-keygen ssh-agent ssh-add openssl
module=$(realpath -m -- "$module")

openssl x509 -inform DER -in "$cert_der" -pubkey -noout >"$tmp/public.pem"
want=$(ssh-keygen -i -m PKCS8 -f "$tmp/public.pem")
subject=$(committed -subject -nameopt compat)

run timeout 60 ssh-keygen -D "$module"
if [ "$rc" -ne 0 ] && grep -qF "C_OpenSession failed: 226" <<<"$err"; then
  pass "without VELMORVAULT_RW_SESSIONS: ssh-keygen -D stops at CKR_TOKEN_WRITE_PROTECTED (226)"
else
  fail "without VELMORVAULT_RW_SESSIONS: ssh-keygen -D stops at CKR_TOKEN_WRITE_PROTECTED (226)" \
    "exit status $rc"$'\n'"$out"$'\n'"$err"
fi

export VELMORVAULT_RW_SESSIONS=accept
run timeout 60 ssh-keygen -D "$module"
succeeded "ssh-keygen -D runs"
expect "ssh-keygen -D: the key of the committed certificate (ssh-keygen -i -m PKCS8), named by its subject" \
  "$want $subject" "$out"

# The agent starts its PKCS #11 helper with its own environment, the setting
# included; -P lets it load a library from this directory.
printf '#!/bin/sh\necho %s\n' "$pin" >"$tmp/askpass"
chmod +x "$tmp/askpass"
run ssh-agent -s -a "$tmp/agent.sock" -P "$(dirname "$module")/*"
succeeded "ssh-agent starts"
eval "$out" >/dev/null
trap 'kill "$SSH_AGENT_PID" 2>/dev/null; rm -rf "$tmp"' EXIT
SSH_ASKPASS=$tmp/askpass SSH_ASKPASS_REQUIRE=force run timeout 60 ssh-add -s "$module"
succeeded "ssh-add -s logs in and adds the token"
run ssh-add -L
expect "ssh-add -L: the agent holds the committed certificate's key" "$want $subject" "$out"
echo VelmorVault >"$tmp/data"
ssh-add -L >"$tmp/agent.pub"
run timeout 60 ssh-keygen -Y sign -f "$tmp/agent.pub" -n file "$tmp/data"
if [ "$rc" -ne 0 ] && grep -q "agent refused operation" <<<"$err"; then
  pass "ssh-keygen -Y sign through the agent: refused, the token signs nothing"
else
  fail "ssh-keygen -Y sign through the agent: refused, the token signs nothing" "exit status $rc"$'\n'"$err"
fi

finish
