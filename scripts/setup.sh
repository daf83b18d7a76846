#!/usr/bin/env bash
# Installs what building and testing VelmorVault needs on Debian 12, and
# nothing when it is all there already. Run as root (or through sudo).
#   scripts/setup.sh build     the compiler, CMake, the PKCS #11 header, dpkg-dev,
#                              file, scdoc
#   scripts/setup.sh test      that, plus everything every test needs
#   scripts/setup.sh bench     that, plus what the benchmarks compare with
#   scripts/setup.sh windows   the compiler and CMake, GoogleTest, MinGW-w64 and Wine
set -euo pipefail

# libp11-kit-dev: the PKCS #11 header, p11-kit/pkcs11.h, which pkgconf locates;
# dpkg-dev and file: the package (CPack's DEB generator runs file on what it
# packs); scdoc: the manual page;
# CLI11, nlohmann-json and pugixml: the velmorvault program.
build=(cmake g++ make binutils pkgconf libp11-kit-dev dpkg-dev file scdoc libcli11-dev nlohmann-json3-dev libpugixml-dev)
# g++-12-multilib with the i386 kernel headers rather than g++-multilib, which
# conflicts with the s390x cross compiler used for the big-endian check.
# man-db and groff-base: the manual page's check for groff warnings.
unit=(googletest g++-12-multilib linux-libc-dev:i386 libssl-dev libssl-dev:i386
  g++-s390x-linux-gnu qemu-user man-db groff-base)
# The PKCS #11 clients the module is checked against, and packaging.
clients=(opensc gnutls-bin p11-kit python3-pykcs11 libnss3-tools openssl libengine-pkcs11-openssl
  golang-go golang-github-miekg-pkcs11-dev golang-github-thalesignite-crypto11-dev pkcs11-dump pkcs11-data
  openvpn openjdk-17-jdk-headless gnupg-pkcs11-scd gpgsm gpg-agent xxd strongswan-pki libstrongswan-extra-plugins
  libpam-pkcs11 firefox-esr openssh-client lintian
  # Node.js: Debian 12's own (18) needs its npm and headers (libnode-dev)
  # beside it; a nodejs package that brings its own npm and headers (as
  # NodeSource's does) conflicts with those, and is kept as it is.
  nodejs)
if ! dpkg-query -W -f='${Provides}' nodejs 2>/dev/null | grep -qw npm; then
  clients+=(npm libnode-dev)
fi
# Fuzzing, sanitizers and static analysis.
analysis=(clang-14 libclang-rt-14-dev valgrind clang-tidy cppcheck)
# Benchmarks: Google Benchmark, 64- and 32-bit, compare.py's library (SciPy), the peer token, the plot.
bench=(libbenchmark-dev libbenchmark-dev:i386 libbenchmark-tools python3-scipy softhsm2 gnuplot-nox)
# The Windows DLLs, cross-built with MinGW-w64, and Wine (64- and 32-bit) for their tests.
windows=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 wine32:i386)

case "${1:-build}" in
  build) wanted=("${build[@]}") ;;
  test) wanted=("${build[@]}" "${unit[@]}" "${clients[@]}" "${analysis[@]}" "${bench[@]}" "${windows[@]}") ;;
  bench) wanted=("${build[@]}" "${unit[@]}" "${bench[@]}") ;;
  windows) wanted=("${build[@]}" googletest "${windows[@]}") ;;
  *) echo "usage: $0 [build|test|bench|windows]" >&2; exit 2 ;;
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
apt=(apt-get -o DPkg::Lock::Timeout=600 -qq)
$sudo "${apt[@]}" update
DEBIAN_FRONTEND=noninteractive $sudo "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
