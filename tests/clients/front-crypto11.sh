#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Go's github.com/ThalesIgnite/crypto11 (Debian's
# golang-github-thalesignite-crypto11-dev) with the front and
# VELMORVAULT_RW_SESSIONS=accept: front-crypto11.go, built offline from
# Debian's sources. Usage: front-crypto11.sh path/to/libvelmorvault-mt.so
. "$(dirname "$0")/front.sh"
require go gcc "$gopath/src/github.com/ThalesIgnite/crypto11/crypto11.go"

go_build "$tmp/front-crypto11" "$checks/front-crypto11.go"
succeeded "front-crypto11.go builds against Debian's crypto11"
if [ "$rc" -eq 0 ]; then
  VELMORVAULT_RW_SESSIONS=accept run_to "$tmp/results" "$tmp/front-crypto11" "$front" "$cert_der"
  status=$rc
  relay "$tmp/results"
  # Nothing else in the process draws random bytes, and nothing seeds.
  expect "crypto11's random reader: the start of rand()'s sequence" \
    "random $(fresh_random 32)" "$(grep '^random ' "$tmp/results")"
  rc=$status
  succeeded "the Go program runs to its end"
fi

finish
