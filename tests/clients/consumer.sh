#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A project of its own (consumer/) built against the installed package, once
# through its CMake package and once through pkg-config, and its test run
# with the libraries each names: both must name the installed files, and the
# module and the front must each be the library of that name. A version of
# the CMake package that the installed one cannot stand in for is refused.
# Usage: consumer.sh LIBRARY (the installed package's; only the files it
# lists are judged)
. "$(dirname "$0")/common.sh"
need cmake cc pkg-config dpkg
project=$checks/consumer
installed=$(dpkg -L velmorvault 2>/dev/null)
[ -n "$installed" ] || missing "the package velmorvault is not installed"
version=$(dpkg-query -W -f='${Version}' velmorvault)
config=$(grep '/cmake/VelmorVault/VelmorVaultConfig\.cmake$' <<<"$installed")

# listed NAME FILE: the package installs FILE.
listed() {
  if grep -qxF -- "$2" <<<"$installed"; then pass "$1"; else fail "$1" "the package does not install \"$2\""; fi
}

# With CMake: the package found where the package put it, at its version.
run cmake -S "$project" -B "$tmp/cmake" -DCMAKE_BUILD_TYPE=Release -DVELMORVAULT_WANTED="$version"
succeeded "cmake: find_package(VelmorVault $version) configures"
has "cmake: the installed package, at its version" \
  "-- VelmorVault $version from $(dirname "$config")" "$out"
run cmake --build "$tmp/cmake"
succeeded "cmake: the consumer builds"
run ctest --test-dir "$tmp/cmake" --output-on-failure
succeeded "cmake: the consumer's tests pass with VelmorVault::module and VelmorVault::front"
run ctest --test-dir "$tmp/cmake" -N -V
listed "cmake: VelmorVault::module is the installed module" \
  "$(sed -n 's/^.* Test command: .*consumer "\(.*\)" "module"$/\1/p' <<<"$out")"
listed "cmake: VelmorVault::front is the installed front" \
  "$(sed -n 's/^.* Test command: .*consumer "\(.*\)" "front"$/\1/p' <<<"$out")"
major=${version%%.*}
run cmake -S "$project" -B "$tmp/cmake-next" -DVELMORVAULT_WANTED=$((major + 1)).0
exited_nonzero "cmake: find_package(VelmorVault $((major + 1)).0) is refused"

# With pkg-config: the variables name the installed files.
module_path=$(pkg-config --variable=module velmorvault)
front_path=$(pkg-config --variable=front velmorvault)
listed "pkg-config --variable=module names the installed module" "$module_path"
listed "pkg-config --variable=front names the installed front" "$front_path"
expect "pkg-config --modversion is the package's version" "$version" "$(pkg-config --modversion velmorvault)"
# shellcheck disable=SC2046  # the flags are words
run cc -Wall -Werror -o "$tmp/consumer" "$project/consumer.c" $(pkg-config --cflags velmorvault p11-kit-1) -ldl
succeeded "pkg-config: the consumer builds with its flags"
for library in module front; do
  path=${library}_path
  run "$tmp/consumer" "${!path}" "$library"
  succeeded "pkg-config: the consumer's test passes with the $library"
done
finish
