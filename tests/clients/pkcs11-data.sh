#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# pkcs11-data (through pkcs11-helper) against the module: the token, and the
# data object listed by its application and label. Its export by application
# and label finds nothing: the token's strings end in a NUL, which a command
# line cannot carry. Usage: pkcs11-data.sh path/to/libvelmorvault.so
. "$(dirname "$0")/common.sh"
need pkcs11-data

token="BrindlemoorSoftwareHall/Soft/0000000000000000/VelmorVault"
data() { run pkcs11-data --add-provider="$module" "$@"; }

data --cmd=tokens
succeeded "--cmd=tokens runs"
expect "--cmd=tokens: the token" "manufacturerID='BrindlemoorSoftwareHall', label='VelmorVault', id='$token'" "$out"

# --public: the data object is not private, so no login is needed.
data --public --cmd=list --token="$token"
succeeded "--cmd=list runs"
expect "--cmd=list: the data object" "A=An Application, L=A data object" "$out"

finish
