#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Go's github.com/miekg/pkcs11 (Debian's golang-github-miekg-pkcs11-dev) with
# the front: front-go.go, built offline from Debian's sources, runs eight
# goroutines in sessions of their own at once. Usage: front-go.sh path/to/libvelmorvault-mt.so
. "$(dirname "$0")/front.sh"
require go gcc "$gopath/src/github.com/miekg/pkcs11/pkcs11.go"

go_build "$tmp/front-go" "$checks/front-go.go"
succeeded "front-go.go builds against Debian's github.com/miekg/pkcs11"

if [ "$rc" -eq 0 ]; then
  run_to "$tmp/results" "$tmp/front-go" "$front" "$cert_der"
  status=$rc
  relay "$tmp/results"
  rc=$status
  succeeded "the Go program runs to its end"
fi

finish
