#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks and runs VelmorVault beside OpenSSL and SoftHSM2 (a token of
# its own in a temporary directory), then writes bench/results.md and, with gnuplot,
# bench/throughput.png. The library always uses the fastest SHA-1 block function the
# CPU runs; the other block functions are measured through the test-only target
# velmorvault_sha1_blocks, not here.
#   scripts/bench.sh            the full run (a few minutes)
#   scripts/bench.sh --quick    a few seconds, a subset: proves that it all works
# The figures are reported, never judged: the script fails only if something breaks.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

bash scripts/setup.sh bench
build=build/bench
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target velmorvault_bench >/dev/null
bench="$build/bench/velmorvault_bench"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tokens"
cat >"$work/softhsm2.conf" <<EOF
directories.tokendir = $work/tokens
objectstore.backend = file
log.level = ERROR
EOF
export SOFTHSM2_CONF="$work/softhsm2.conf"
softhsm2-util --init-token --free --label bench --pin 1234 --so-pin 5678 >/dev/null
# The trace would be measured too.
unset DEBUG OPENSSL_ia32cap

if [ "$quick" = 1 ]; then
  out="$work"
  run=(--benchmark_min_time=0.01 --benchmark_filter='/(64|1048576)$|^Call/|^Floor/')
else
  out=bench
  # Repetitions interleaved at random, so that a slow spell of the machine falls
  # on every contender alike; each figure is the median.
  run=(--benchmark_repetitions=7 --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2)
fi

results="$work/main.md"
"$bench" "${run[@]}" --markdown="$results" --plotdata="$work/throughput.dat"

command="scripts/bench.sh${1:+ $1}"
{
  echo "# Benchmark results"
  echo
  echo "$(date -u +%Y-%m-%d), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) CPUs," \
    "SHA extensions: $(grep -qw sha_ni /proc/cpuinfo && echo yes || echo no);" \
    "commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown); \`$command\`."
  echo "Ratios are times (lower is faster) except where SoftHSM2's time is divided by VelmorVault's."
  echo "Each figure is the median of the repetitions; \"Fastest\" is the same ratio of each side's fastest"
  echo "repetition (on a busy machine noise only adds time). Targets are judged on the medians."
  echo
  cat "$results"
} >"$out/results.md"

if command -v gnuplot >/dev/null; then
  gnuplot <<EOF
set terminal pngcairo size 1200,500 font ",10" noenhanced
set output "$out/throughput.png"
set datafile missing "NaN"
set logscale x 2
set logscale y 10
set xtics ("16 B" 16, "64 B" 64, "256 B" 256, "1 KiB" 1024, "4 KiB" 4096, "16 KiB" 16384, \\
  "64 KiB" 65536, "256 KiB" 262144, "1 MiB" 1048576)
set xlabel "message size (one C_DigestInit + C_Digest; OpenSSL: EVP init, update, final)"
set ylabel "MB/s"
set grid
set key left top
set multiplot layout 1,2
set title "MD5"
plot "$work/throughput.dat" using 1:2 with linespoints title "VelmorVault", \
     "" using 1:3 with linespoints title "OpenSSL", \
     "" using 1:4 with linespoints title "SoftHSM2"
set title "SHA-1"
plot "$work/throughput.dat" using 1:5 with linespoints title "VelmorVault", \
     "" using 1:6 with linespoints title "OpenSSL", \
     "" using 1:7 with linespoints title "SoftHSM2"
unset multiplot
EOF
fi

echo "== $out/results.md"
cat "$out/results.md"
