#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the digest primitives' known-answer vectors on a big-endian host: the program in
# tests/bigendian is cross-compiled for s390x, statically, and run under qemu-user.
# Exits with the program's status. The build goes to $1 (default: a temporary directory).
set -eu

cd "$(dirname "$0")/.."

bash scripts/setup.sh test

out=${1:-$(mktemp -d)}
mkdir -p "$out"
s390x-linux-gnu-g++ -std=c++20 -O2 -static -I include \
    -Wall -Wextra -Wpedantic -Wconversion -Werror \
    -o "$out/primitives_vectors" \
    tests/bigendian/primitives_vectors.cpp src/hash/md5.cpp src/hash/sha1.cpp \
    src/hash/sha1-block-portable.cpp src/hash/sha1-block-shani.cpp src/hash/sha1-dispatch.cpp

exec qemu-s390x "$out/primitives_vectors" --expect-big-endian
