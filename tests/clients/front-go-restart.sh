#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Go's github.com/miekg/pkcs11 with the front through a device restart that
# VELMORVAULT_FAULTS schedules: front-go-restart.go, built offline from
# Debian's sources, opens new sessions and logs in again, its digests still
# equal to Go's own. Without the schedule the program must fail.
# Usage: front-go-restart.sh path/to/libvelmorvault-mt.so
. "$(dirname "$0")/front.sh"
require go gcc timeout "$gopath/src/github.com/miekg/pkcs11/pkcs11.go"

program=$tmp/front-go-restart
go_build "$program" "$checks/front-go-restart.go" "$checks/common.go"
succeeded "front-go-restart.go builds against Debian's github.com/miekg/pkcs11"
if [ "$rc" -eq 0 ]; then
  VELMORVAULT_FAULTS='C_DigestUpdate=@5 restart' go_run timeout 60 "$program" "$front"

  run timeout 60 "$program" "$front"
  if [ "$rc" -eq 1 ] && grep -qx "not ok - one goroutine's C_DigestUpdate answers CKR_DEVICE_ERROR: the restart" <<<"$out"; then
    pass "without the schedule the program sees no restart, and fails"
  else
    fail "without the schedule the program sees no restart, and fails" "exit status $rc"$'\n'"$out"$'\n'"$err"
  fi
fi

finish
