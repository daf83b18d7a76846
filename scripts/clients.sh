#!/usr/bin/env bash
# Runs the client checks (ctest label "clients") against the build tree's
# libraries, builds the Debian package, installs it with dpkg -i, runs each
# installed library's tests (the GoogleTest suites and the client checks, with
# those of the package's p11-kit registration) and the walkthrough against the
# installed libraries, and removes the package. Exits non-zero on any failure.
# Run as root (or through sudo): it installs what is missing and installs and
# removes the package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

. scripts/parallel.sh
status=0

# The build tree's own libraries, in the tree that the 64-bit workflow builds.
echo "== clients: the build tree's libraries"
cmake --workflow --preset clients || status=1

echo "== package"
rm -f build/package/velmorvault_*.deb
cmake --workflow --preset package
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

echo "== the installed package: its libraries under the suites and the client checks"
$sudo dpkg -i "$deb"
trap '$sudo dpkg -r velmorvault >/dev/null; rm -rf "$stage"' EXIT
libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/pkcs11
module=$libdir/libvelmorvault.so
front=$libdir/libvelmorvault-mt.so
for file in "$module" "$front" /usr/include/velmorvault/digest.h /usr/share/p11-kit/modules/velmorvault.module \
  /usr/share/doc/velmorvault/copyright /usr/share/doc/velmorvault/changelog.gz /usr/share/man/man7/velmorvault.7.gz \
  "${libdir%/pkcs11}/pkgconfig/velmorvault.pc" "${libdir%/pkcs11}/cmake/VelmorVault/VelmorVaultConfig.cmake"; do
  if dpkg -L velmorvault | grep -qxF "$file"; then
    echo "ok - the package installs $file"
  else
    echo "not ok - the package does not install $file"
    status=1
  fi
done

# Each library's tests (label "module" or "front": the suites, and the client
# checks with those of the package's p11-kit registration) take the library
# that VELMORVAULT_MODULE names. primitives_test links the digest primitives
# instead of loading them; its run path names the build tree, and
# LD_LIBRARY_PATH, searched first, gives it the installed module.
resolved=$(LD_LIBRARY_PATH=$libdir ldd build/default/tests/primitives_test | awk '$1 == "libvelmorvault.so" { print $3 }')
if [ "$resolved" = "$module" ]; then
  echo "ok - primitives_test links the installed module"
else
  echo "not ok - primitives_test links ${resolved:-nothing}, not $module"
  status=1
fi
VELMORVAULT_MODULE=$module LD_LIBRARY_PATH=$libdir ctest --test-dir build/default --output-on-failure -L '^module$' ||
  status=1
VELMORVAULT_MODULE=$front ctest --test-dir build/default --output-on-failure -L '^front$' || status=1
if env -u DEBUG -u VELMORVAULT_USER_PIN -u VELMORVAULT_SO_PIN build/default/walkthrough "$module" >"$stage/walkthrough"; then
  echo "ok - the walkthrough on the installed module"
else
  echo "not ok - the walkthrough on the installed module"
  cat "$stage/walkthrough"
  status=1
fi

exit "$status"
