#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks, 64-bit and 32-bit (-m32), and runs VelmorVault and its front
# beside OpenSSL of the same width and, in the 64-bit process, SoftHSM2 (a token of its
# own in a temporary directory). Google Benchmark's JSON is the record; bench/report.py
# makes bench/results.md and the plot's data from it, and gnuplot bench/throughput.png.
# Two processes for each width: the main run, and one in which each SHA-1 block function
# that the CPU runs is measured alone beside OpenSSL kept off the SHA extensions
# (OpenSSL reads OPENSSL_ia32cap when libcrypto starts, so it needs a process of its own).
# The thread rows (the front, SoftHSM2 and OpenSSL at 1, 2, 4, 8 threads and the cores
# this process may use, each thread pinned to its own core) run in the 64-bit process,
# beside SoftHSM2; bench/report.py writes their plot's gnuplot script, bench/threads.png.
# The oversubscribed rows (2 and 16 threads on two cores, the front's locks beside the
# application's plain mutexes) run in the 64-bit process too.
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
. scripts/parallel.sh
for preset in bench bench-m32; do
  cmake --workflow --preset "$preset" >/dev/null
done
declare -A bench=([64]=build/bench/bench/velmorvault_bench [32]=build/bench-m32/bench/velmorvault_bench)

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
  subset='/(64|1048576)$|^Call/|^Floor/|^DigestThreads/'
  # Every thread row once, at two threads: one window each.
  declare -A filter=([64]="$subset|^Threads/.*/threads:2\$|^Oversubscribed/" [32]="$subset")
  run=(--benchmark_min_time=0.01)
  blocks=(--benchmark_min_time=0.01)
else
  out=bench
  # Repetitions interleaved at random, so that a slow spell of the machine falls
  # on every contender alike; each figure is the median.
  blocks=(--benchmark_repetitions=7 --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2)
  run=("${blocks[@]}")
  declare -A filter=([64]='-^Blocks/' [32]='-^(Blocks|Threads|Oversubscribed)/')
fi

# The record names the code it measured.
context=(--benchmark_context=commit="$(git describe --always --dirty --abbrev=7 2>/dev/null || echo unknown)"
  --benchmark_context=command="scripts/bench.sh${1:+ $1}")
for bits in 64 32; do
  "${bench[$bits]}" "${run[@]}" --benchmark_filter="${filter[$bits]}" "${context[@]}" \
    --benchmark_out="$out/results-$bits.json" --benchmark_out_format=json
  OPENSSL_ia32cap=:~0x20000000 "${bench[$bits]}" "${blocks[@]}" "${context[@]}" \
    --benchmark_filter='^Blocks/SHA1/|^Digest/SHA1/OpenSSL/1048576$' \
    --benchmark_out="$out/blocks-$bits.json" --benchmark_out_format=json
done

# Debian's Python, where python3-scipy is installed for compare.py's library.
/usr/bin/python3 bench/report.py "$out" "$work/throughput.dat" "$work/threads.gp"

if command -v gnuplot >/dev/null; then
  gnuplot <<EOF
set terminal pngcairo size 1200,900 font ",10" noenhanced
set output "$out/throughput.png"
set datafile missing "NaN"
set logscale x 2
set logscale y 10
set xtics ("16 B" 16, "64 B" 64, "256 B" 256, "1 KiB" 1024, "4 KiB" 4096, "16 KiB" 16384, \\
  "64 KiB" 65536, "256 KiB" 262144, "1 MiB" 1048576)
set xlabel "message size (one C_DigestInit + C_Digest; OpenSSL: EVP init, update, final)"
set ylabel "MB/s"
set yrange [5:3000]
set grid
set key left top
set multiplot layout 2,2
do for [m = 0:1] {
  do for [b = 0:1] {
    set title sprintf("%s, %s", m == 0 ? "MD5" : "SHA-1", b == 0 ? "64-bit" : "32-bit (-m32), no SoftHSM2")
    c = 2 + 6 * b + 3 * m
    if (b == 0) {
      plot "$work/throughput.dat" using 1:c with linespoints lc 1 title "VelmorVault", \\
           "" using 1:c+1 with linespoints lc 2 title "OpenSSL", \\
           "" using 1:c+2 with linespoints lc 3 title "SoftHSM2"
    } else {
      plot "$work/throughput.dat" using 1:c with linespoints lc 1 title "VelmorVault", \\
           "" using 1:c+1 with linespoints lc 2 title "OpenSSL"
    }
  }
}
unset multiplot
EOF
  # Written only when the record has thread rows.
  if [ -s "$work/threads.gp" ]; then
    gnuplot "$work/threads.gp"
  fi
fi

echo "== $out/results.md"
cat "$out/results.md"
