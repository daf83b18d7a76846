#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Go's github.com/miekg/pkcs11 (Debian's golang-github-miekg-pkcs11-dev) with
# the front: front-go.go, built offline from Debian's sources, runs eight
# goroutines in sessions of their own at once. Usage: front-go.sh path/to/libvelmorvault-mt.so
. "$(dirname "$0")/front.sh"
gopath=/usr/share/gocode
require go gcc "$gopath/src/github.com/miekg/pkcs11/pkcs11.go"

# GOPATH mode over Debian's source tree, with no proxy and no toolchain
# download, so the build fetches nothing.
run env GO111MODULE=off GOPATH="$gopath" GOPROXY=off GOTOOLCHAIN=local GOFLAGS= \
  GOCACHE="$tmp/go-cache" go build -o "$tmp/front-go" "$checks/front-go.go"
succeeded "front-go.go builds against Debian's github.com/miekg/pkcs11"

if [ "$rc" -eq 0 ]; then
  run_to "$tmp/results" "$tmp/front-go" "$front" "$cert_der"
  status=$rc
  while IFS= read -r line; do
    case $line in
      "ok - "*) pass "${line#ok - }" ;;
      "not ok - "*) fail "${line#not ok - }" ;;
      *) echo "$line" ;;
    esac
  done <"$tmp/results"
  rc=$status
  succeeded "the Go program runs to its end"
fi

finish
