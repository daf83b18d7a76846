#!/usr/bin/env bash
# Installs what building and testing VelmorVault needs on Debian 12, and
# nothing when it is all there already. Run as root (or through sudo).
#   scripts/setup.sh build   the compiler, CMake, the PKCS #11 header
#   scripts/setup.sh test    that, plus everything every test needs
set -euo pipefail

build=(cmake g++ make binutils libp11-kit-dev)
# g++-12-multilib with the i386 kernel headers rather than g++-multilib, which
# conflicts with the s390x cross compiler used for the big-endian check.
test=("${build[@]}" googletest g++-12-multilib linux-libc-dev:i386 libssl-dev libssl-dev:i386
  g++-s390x-linux-gnu qemu-user)

case "${1:-build}" in
  build) wanted=("${build[@]}") ;;
  test) wanted=("${test[@]}") ;;
  *) echo "usage: $0 [build|test]" >&2; exit 2 ;;
esac

missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
