# SPDX-License-Identifier: MIT
# Sourced by the client checks. A check takes the library to test as its first
# argument. Each result prints one line; `finish` prints the tally and sets the
# exit status. A client that is not installed fails the check.
set -uo pipefail
# The trace goes to standard output, where the clients write their data; the
# checks expect the default PINs, read-only sessions, the trace's default and
# no fault but those they schedule.
unset DEBUG VELMORVAULT_USER_PIN VELMORVAULT_SO_PIN VELMORVAULT_RW_SESSIONS VELMORVAULT_TRACE VELMORVAULT_FAULTS

checks=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$checks/../.." && pwd)
# The committed certificate: what the token's certificate object must hold.
cert_der=$source_dir/certs/velmorvault.der
module=${1:-}
if [ -z "$module" ]; then
  echo "usage: $0 path/to/libvelmorvault.so" >&2
  exit 2
fi
pin=tumbleaf
cert_id=010203040506070809
# The token's pkcs11: URL, as GnuTLS writes it, and the certificate's.
token_url="pkcs11:model=Soft;manufacturer=BrindlemoorSoftwareHall;serial=0000000000000000;token=VelmorVault"
id_url=$(sed 's/../%&/g' <<<"$cert_id")
cert_url="pkcs11:token=VelmorVault;id=$id_url;type=cert"
# Where the codes' values come from.
pkcs11_h=/usr/include/p11-kit-1/p11-kit/pkcs11.h
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
passed=0
failed=0
echo "# module: $module"

pass() { passed=$((passed + 1)); echo "ok - $1"; }
fail() {
  failed=$((failed + 1))
  echo "not ok - $1"
  [ $# -lt 2 ] || printf '%s\n' "$2" | sed 's/^/#   /'
}

# expect NAME EXPECTED ACTUAL: the two texts are equal.
expect() {
  if [ "$2" == "$3" ]; then pass "$1"; else fail "$1" "expected: $2"$'\n'"got:      $3"; fi
}

# has NAME LINE TEXT: TEXT has LINE as one of its lines, leading and trailing
# blanks aside.
has() {
  # grep reads to the end: with -q it could stop early, and sed's SIGPIPE would
  # fail the pipeline.
  if sed 's/^[[:space:]]*//; s/[[:space:]]*$//' <<<"$3" | grep -xF -- "$2" >/dev/null; then
    pass "$1"
  else
    fail "$1" "no line \"$2\" in:"$'\n'"$3"
  fi
}

# same NAME FILE1 FILE2: the two files hold the same bytes.
same() {
  if cmp -s -- "$2" "$3"; then pass "$1"; else fail "$1" "$2 and $3 differ"; fi
}

# run COMMAND...: runs it with standard input closed; its standard output is
# in $out, its standard error in $err, its status in $rc.
run() {
  out=$("$@" </dev/null 2>"$tmp/stderr")
  rc=$?
  err=$(cat "$tmp/stderr")
}

# run_to FILE COMMAND...: like `run`, with the standard output in FILE.
run_to() {
  local file=$1
  shift
  "$@" </dev/null >"$file" 2>"$tmp/stderr"
  rc=$?
  out=""
  err=$(cat "$tmp/stderr")
}

# succeeded NAME: the last `run` exited 0.
succeeded() {
  if [ "$rc" -eq 0 ]; then
    pass "$1"
  else
    fail "$1" "exit status $rc"$'\n'"$out"$'\n'"$err"
  fi
}

# exited_nonzero NAME: the last `run` exited with a status other than 0.
exited_nonzero() {
  if [ "$rc" -ne 0 ]; then pass "$1"; else fail "$1" "exit status 0"$'\n'"$out"$'\n'"$err"; fi
}

# missing WHAT: the check cannot run; it fails.
missing() {
  echo "not ok - $1"
  echo "0 passed, 1 failed"
  exit 1
}

# need TOOL...: each is a command on PATH or an existing file.
need() {
  for tool; do
    command -v "$tool" >/dev/null 2>&1 || [ -e "$tool" ] ||
      missing "$tool is not installed (scripts/setup.sh test installs it)"
  done
}

# engine_config LIBRARY: writes $tmp/openssl.cnf, an OpenSSL configuration
# that has libp11's pkcs11 engine load LIBRARY itself instead of p11-kit's proxy.
engine_config() {
  cat >"$tmp/openssl.cnf" <<CONF
openssl_conf = openssl_init
[openssl_init]
engines = engines
[engines]
pkcs11 = pkcs11
[pkcs11]
engine_id = pkcs11
MODULE_PATH = $1
CONF
}

# listed NAME TRUST LISTING: certutil -L's LISTING has the token's certificate,
# by its NSS nickname, with the trust flags TRUST.
nickname="VelmorVault:A certificate object"
listed() {
  if grep -qE "^$nickname +$2 *\$" <<<"$3"; then
    pass "$1"
  else
    fail "$1" "no \"$nickname  $2\" in:"$'\n'"$3"
  fi
}

# token_listing TEXT: of p11tool --list-tokens's TEXT, the listing of this
# token alone, from its URL to the next token.
token_listing() {
  awk '/^Token [0-9]+:/ { keep = 0 } index($0, "token=VelmorVault") { keep = 1 } keep' <<<"$1"
}

# p11 OPTION...: `run` of GnuTLS's p11tool with the library to test as its only
# provider: through p11-kit's configuration GnuTLS would find the front that
# the package registers.
p11() { run p11tool --provider "$module" "$@"; }

hex() { od -An -v -tx1 "$1" 2>/dev/null | tr -d ' \n'; }

# committed OPTION...: openssl's reading of the committed certificate, each
# "name=" prefix taken off (`committed -serial` is 9E4D0C7A5B31E2F6).
committed() {
  openssl x509 -inform DER -in "$cert_der" -noout "$@" | sed 's/^[A-Za-z ]*=//'
}

# fresh_random N: in hex, the low bytes of the first N values of rand() in a
# process that has not seeded it, the sequence that srand(1) gives. A client
# that never seeds draws exactly these from C_GenerateRandom.
fresh_random() {
  /usr/bin/python3 -c 'import ctypes, sys
c = ctypes.CDLL(None)
print(bytes(c.rand() & 255 for _ in range(int(sys.argv[1]))).hex())' "$1"
}

# make_inputs: files of 0, 1, 64 and 100,000 bytes in $tmp/in-SIZE; the sizes
# are in $sizes.
sizes="0 1 64 100000"
make_inputs() {
  local n
  for n in $sizes; do
    head -c "$n" /dev/urandom >"$tmp/in-$n"
  done
}

# hashes PREFIX REFERENCE: for each input of make_inputs, with SHA-1 and with
# MD5, `tool --hash` runs and writes the digest that REFERENCE computes ("sum":
# sha1sum and md5sum, "dgst": openssl dgst). `tool` is the check's own `run` of
# pkcs11-tool; PREFIX starts the results' names.
hashes() {
  local prefix=$1 reference=$2 n pair mech alg by want
  make_inputs
  for n in $sizes; do
    for pair in SHA-1:sha1 MD5:md5; do
      mech=${pair%%:*} alg=${pair#*:}
      case $reference in
        sum)
          by=${alg}sum
          want=$("$by" <"$tmp/in-$n" | cut -d' ' -f1)
          ;;
        dgst)
          by="openssl dgst -$alg"
          want=$(openssl dgst -"$alg" -r "$tmp/in-$n" | cut -d' ' -f1)
          ;;
        *)
          fail "hashes: a reference it knows" "\"$reference\" is neither sum nor dgst"
          return
          ;;
      esac
      tool --hash -m "$mech" -i "$tmp/in-$n" -o "$tmp/digest"
      succeeded "$prefix--hash -m $mech over $n bytes runs"
      expect "$prefix--hash -m $mech over $n bytes equals $by" "$want" "$(hex "$tmp/digest")"
    done
  done
}

finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
}
