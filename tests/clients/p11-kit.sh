#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# p11-kit with the installed package's module file, which registers the front:
# `p11-kit list-modules` shows the front and its token, and pkcs11-tool through
# p11-kit-proxy.so finds the token by its label, reads the certificate (against
# the committed file) and digests a file (against sha1sum). Run as root,
# p11-kit reads only the system's module files, so this checks the installed
# package only. Usage: p11-kit.sh /usr/lib/.../pkcs11/libvelmorvault-mt.so
. "$(dirname "$0")/common.sh"
need p11-kit pkcs11-tool sha1sum dpkg
proxy=$(dpkg -L p11-kit-modules 2>/dev/null | grep '/p11-kit-proxy\.so$' | head -n 1)
[ -n "$proxy" ] || missing "p11-kit-proxy.so (p11-kit-modules) is not installed"

run p11-kit list-modules
succeeded "p11-kit list-modules runs"
# The listing of this module alone: from its header to the next module's.
listing=$(awk '/^[^ ]/ { keep = ($1 == "velmorvault:") } keep' <<<"$out")
expect "list-modules: the module file names the installed front" "velmorvault: $module" "$(head -n 1 <<<"$listing")"
has "list-modules: library description" "library-description: VelmorVault" "$listing"
has "list-modules: library manufacturer" "library-manufacturer: BrindlemoorSoftwareHall" "$listing"
has "list-modules: library version" "library-version: 1.10" "$listing"
has "list-modules: the token" "token: VelmorVault" "$listing"
has "list-modules: token model" "model: Soft" "$listing"
has "list-modules: token serial number" "serial-number: 0000000000000000" "$listing"
for flag in rng write-protected login-required user-pin-initialized token-initialized; do
  has "list-modules: token flag $flag" "$flag" "$listing"
done

proxied() { run pkcs11-tool --module "$proxy" --token-label VelmorVault "$@"; }

proxied --read-object --type cert --id "$cert_id" -o "$tmp/cert.der"
succeeded "through the proxy: --read-object --type cert runs"
same "through the proxy: the committed certificate" "$cert_der" "$tmp/cert.der"

make_inputs
proxied --hash -m SHA-1 -i "$tmp/in-100000" -o "$tmp/digest"
succeeded "through the proxy: --hash -m SHA-1 runs"
expect "through the proxy: --hash -m SHA-1 equals sha1sum" \
  "$(sha1sum <"$tmp/in-100000" | cut -d' ' -f1)" "$(hex "$tmp/digest")"

finish
