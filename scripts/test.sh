#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test, 64-bit and 32-bit,
# on Linux and (the DLLs under Wine) on Windows.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
bash scripts/presets.sh default m32 windows-x64 windows-x86
cpack --preset windows  # the zip of both DLLs
echo "== big-endian (s390x under qemu): digest primitives"
bash scripts/bigendian-test.sh build/bigendian
bash scripts/clients.sh
echo "== benchmarks, quick (proves they run; figures are not judged)"
bash scripts/bench.sh --quick
echo "== sanitizers: the suite under ASan+UBSan (64- and 32-bit), the walkthrough under valgrind"
bash scripts/sanitize.sh
echo "== static analysis: clang-tidy and cppcheck over src/"
bash scripts/analyze.sh
echo "== fuzzing: a bounded run from the seed corpus"
bash scripts/fuzz.sh 120
