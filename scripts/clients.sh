#!/usr/bin/env bash
# Runs the client checks (ctest label "clients") against the build tree's
# module, builds the Debian package, installs it with dpkg -i, runs the checks
# again against the installed module, and removes the package. Exits non-zero
# on any failure. Run as root (or through sudo): it installs what is missing
# and installs and removes the package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

jobs=$(nproc)
status=0

echo "== clients: the build tree's module"
cmake --preset default -DVELMORVAULT_TESTS=ON >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -L clients || status=1

echo "== package"
cmake --preset package >/dev/null
cmake --build --preset package -j "$jobs"
rm -f build/package/velmorvault_*.deb
cpack --preset package
debs=(build/package/velmorvault_*.deb)
deb=${debs[0]}

# The package holds exactly what `cmake --install` puts in place.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage/install cmake --install build/package --strip >/dev/null
dpkg-deb -x "$deb" "$stage/deb"
if diff -r "$stage/install" "$stage/deb"; then
  echo "ok - the package installs what cmake --install installs"
else
  echo "not ok - the package and cmake --install differ"
  status=1
fi

echo "== clients: the installed package"
$sudo dpkg -i "$deb"
trap '$sudo dpkg -r velmorvault >/dev/null; rm -rf "$stage"' EXIT
installed=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/pkcs11/libvelmorvault.so
for file in "$installed" /usr/include/velmorvault/digest.h /usr/share/p11-kit/modules/velmorvault.module; do
  if dpkg -L velmorvault | grep -qxF "$file"; then
    echo "ok - the package installs $file"
  else
    echo "not ok - the package does not install $file"
    status=1
  fi
done
VELMORVAULT_MODULE=$installed ctest --preset default -L clients || status=1

exit "$status"
