# SPDX-License-Identifier: MIT
# Sourced by the front's client checks in place of common.sh, which it sources.
# A check takes the front to test as its first argument; VELMORVAULT_FRONT,
# when set, names an installed front instead and wins. Clients that the set-up
# installs are never skipped: a missing one fails the check.
front=${VELMORVAULT_FRONT:-${1:-}}
if [ -z "$front" ]; then
  echo "usage: $0 path/to/libvelmorvault-mt.so (or set VELMORVAULT_FRONT)" >&2
  exit 2
fi
# Absolute: p11-kit takes a relative module path to be in its own directory.
front=$(realpath -m -- "$front")
# common.sh's $module is its first argument.
set -- "$front"
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# require TOOL...: each is a command on PATH or an existing file, or the check
# fails here.
require() {
  for tool; do
    if ! command -v "$tool" >/dev/null 2>&1 && ! [ -e "$tool" ]; then
      fail "$tool is installed"
      finish
      exit
    fi
  done
}

# package_file PACKAGE NAME: the path of the file NAME that PACKAGE installed.
package_file() {
  dpkg -L "$1" 2>/dev/null | grep -m 1 "/$2\$"
}

# go_build OUTPUT SOURCE: builds SOURCE in GOPATH mode over Debian's Go
# sources, with no proxy and no toolchain download, so it fetches nothing.
gopath=/usr/share/gocode
go_build() {
  run env GO111MODULE=off GOPATH="$gopath" GOPROXY=off GOTOOLCHAIN=local GOFLAGS= \
    GOCACHE="$tmp/go-cache" go build -o "$1" "$2"
}

# relay FILE: counts the "ok - " and "not ok - " lines of a program's output
# as this check's own, and shows the other lines.
relay() {
  local line
  while IFS= read -r line; do
    case $line in
      "ok - "*) pass "${line#ok - }" ;;
      "not ok - "*) fail "${line#not ok - }" ;;
      *) echo "$line" ;;
    esac
  done <"$1"
}

# serving PID SOCKET: the server PID, started in the background, ends with the
# check; waits up to 10 s for it to listen on SOCKET, and answers whether it does.
serving() {
  server=$1
  trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$tmp"' EXIT
  for _ in $(seq 100); do
    [ -S "$2" ] || ! kill -0 "$server" 2>/dev/null && break
    sleep 0.1
  done
  [ -S "$2" ]
}
