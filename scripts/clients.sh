#!/usr/bin/env bash
# Runs the client checks (ctest label "clients") against the build tree's
# libraries, builds the Debian package, installs it with dpkg -i, runs the
# client checks again against the installed libraries, with the checks of the
# package's p11-kit registration, then the GoogleTest suites and the
# walkthrough against the installed libraries, and removes the package. Exits
# non-zero on any failure. Run as root (or through sudo): it installs what is
# missing and installs and removes the package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

jobs=$(nproc)
status=0

echo "== clients: the build tree's libraries"
cmake --preset default -DVELMORVAULT_TESTS=ON -DVELMORVAULT_INSTALLED_LIBDIR= >/dev/null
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
libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/pkcs11
module=$libdir/libvelmorvault.so
front=$libdir/libvelmorvault-mt.so
for file in "$module" "$front" /usr/include/velmorvault/digest.h /usr/share/p11-kit/modules/velmorvault.module; do
  if dpkg -L velmorvault | grep -qxF "$file"; then
    echo "ok - the package installs $file"
  else
    echo "not ok - the package does not install $file"
    status=1
  fi
done

# With VELMORVAULT_INSTALLED_LIBDIR the client checks test the installed
# libraries, and those of the package's p11-kit registration are added; the
# build tree goes back to its own afterwards.
cmake --preset default -DVELMORVAULT_INSTALLED_LIBDIR="$libdir" >/dev/null
trap 'cmake --preset default -DVELMORVAULT_INSTALLED_LIBDIR= >/dev/null; $sudo dpkg -r velmorvault >/dev/null; rm -rf "$stage"' EXIT
ctest --preset default -L clients || status=1

echo "== the GoogleTest suites and the walkthrough: the installed libraries"
# The suites load the library that VELMORVAULT_MODULE names: the module's
# suites the installed module, the front's (front_*) the installed front. Left out: the
# client checks (run above); the module's suites once more on the front, whose
# test properties name the build tree's front; sha1_blocks_test, which tests a
# test-only build of the block functions and loads no library; and ctest's
# walkthrough, which is given the build tree's module (it runs below instead).
# "ctest -I" takes the chosen tests by number.
ctest --preset default --show-only=json-v1 >"$stage/tests.json"
chosen() {
  /usr/bin/python3 - "$stage/tests.json" "$1" <<'PY'
import json, os, sys
tests = json.load(open(sys.argv[1]))["tests"]
numbers = []
for number, test in enumerate(tests, 1):
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    program = os.path.basename(test["command"][0])
    pinned = any(e.startswith("VELMORVAULT_MODULE=") for e in props.get("ENVIRONMENT", []))
    if "clients" in props.get("LABELS", []) or pinned or program in ("sha1_blocks_test", "walkthrough"):
        continue
    if program.startswith("front_") == (sys.argv[2] == "front"):
        numbers.append(str(number))
print("0,0,0," + ",".join(numbers))
PY
}
# primitives_test links the digest primitives instead of loading them; its run
# path names the build tree, and LD_LIBRARY_PATH, searched first, gives it the
# installed module.
resolved=$(LD_LIBRARY_PATH=$libdir ldd build/default/tests/primitives_test | awk '$1 == "libvelmorvault.so" { print $3 }')
if [ "$resolved" = "$module" ]; then
  echo "ok - primitives_test links the installed module"
else
  echo "not ok - primitives_test links ${resolved:-nothing}, not $module"
  status=1
fi
VELMORVAULT_MODULE=$module LD_LIBRARY_PATH=$libdir ctest --preset default -I "$(chosen module)" || status=1
VELMORVAULT_MODULE=$front ctest --preset default -I "$(chosen front)" || status=1
if env -u DEBUG -u VELMORVAULT_USER_PIN -u VELMORVAULT_SO_PIN build/default/walkthrough "$module" >"$stage/walkthrough"; then
  echo "ok - the walkthrough on the installed module"
else
  echo "not ok - the walkthrough on the installed module"
  cat "$stage/walkthrough"
  status=1
fi

exit "$status"
