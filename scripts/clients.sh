#!/usr/bin/env bash
# Runs the client checks (ctest label "clients") against the build tree's
# module, builds the Debian package, installs it with dpkg -i, runs the client
# checks again against the installed module, with the checks of its p11-kit
# registration, and the GoogleTest suites and the walkthrough against the
# installed library; then removes the package. Exits non-zero on any failure.
# Run as root (or through sudo): it installs what is missing and installs and
# removes the package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

jobs=$(nproc)
status=0

echo "== clients: the build tree's module"
cmake --preset default -DVELMORVAULT_TESTS=ON -DVELMORVAULT_INSTALLED_CHECKS=OFF >/dev/null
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

# The installed run registers the checks of the package's p11-kit registration
# as well; the build tree goes back to its own checks afterwards.
cmake --preset default -DVELMORVAULT_INSTALLED_CHECKS=ON >/dev/null
trap 'cmake --preset default -DVELMORVAULT_INSTALLED_CHECKS=OFF >/dev/null; $sudo dpkg -r velmorvault >/dev/null; rm -rf "$stage"' EXIT
VELMORVAULT_MODULE=$installed ctest --preset default -L clients || status=1

echo "== the GoogleTest suites and the walkthrough: the installed library"
# The suites load the library that VELMORVAULT_MODULE names. primitives_test
# links the digest primitives instead; its run path names the build tree, and
# LD_LIBRARY_PATH, searched first, gives it the installed library.
libdir=$(dirname "$installed")
resolved=$(LD_LIBRARY_PATH=$libdir ldd build/default/tests/primitives_test | awk '$1 == "libvelmorvault.so" { print $3 }')
if [ "$resolved" = "$installed" ]; then
  echo "ok - primitives_test links the installed library"
else
  echo "not ok - primitives_test links ${resolved:-nothing}, not $installed"
  status=1
fi
# The walkthrough takes the library as its argument, so ctest's walkthrough
# (the build tree's) is left out and it runs here on the installed one.
VELMORVAULT_MODULE=$installed LD_LIBRARY_PATH=$libdir ctest --preset default -LE clients -E '^walkthrough$' || status=1
if env -u DEBUG -u VELMORVAULT_USER_PIN -u VELMORVAULT_SO_PIN build/default/walkthrough "$installed" >"$stage/walkthrough"; then
  echo "ok - the walkthrough on the installed library"
else
  echo "not ok - the walkthrough on the installed library"
  cat "$stage/walkthrough"
  status=1
fi

exit "$status"
