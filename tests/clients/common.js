// SPDX-License-Identifier: MIT
// Required by the Node.js client checks: the library to test (the first
// argument), the reference values from independent sources
// (the committed certificate, node's crypto, the C library's rand()), and one
// line per result with the tally at the end.
"use strict";
const crypto = require("crypto");
const fs = require("fs");
const path = require("path");
const { execFileSync } = require("child_process");

// The trace would go to standard output; the checks expect the default PINs.
for (const name of ["DEBUG", "VELMORVAULT_USER_PIN", "VELMORVAULT_SO_PIN"]) delete process.env[name];

const module_ = process.argv[2];
if (!module_) {
  console.error(`usage: node ${path.basename(process.argv[1])} path/to/libvelmorvault.so`);
  process.exit(2);
}
console.log(`# module: ${module_}`);

const sourceDir = path.resolve(__dirname, "..", "..");
const certificate = fs.readFileSync(path.join(sourceDir, "certs", "velmorvault.der"));
const PIN = "tumbleaf";
const CERT_ID = Buffer.from("010203040506070809", "hex");

let passed = 0;
let failed = 0;

function pass(name) {
  passed++;
  console.log(`ok - ${name}`);
}

function fail(name, detail) {
  failed++;
  console.log(`not ok - ${name}`);
  if (detail) for (const line of String(detail).split("\n")) console.log(`#   ${line}`);
}

const show = (v) => (Buffer.isBuffer(v) ? `<${v.toString("hex")}>` : JSON.stringify(v, (_, x) => (typeof x === "bigint" ? `${x}n` : x)));

// expect NAME EXPECTED ACTUAL: equal as values (buffers by their bytes).
function expect(name, expected, actual) {
  if (show(expected) === show(actual)) pass(name);
  else fail(name, `expected: ${show(expected)}\ngot:      ${show(actual)}`);
}

// attempt NAME FN: FN's result, or undefined after a failure that names the
// error (a PKCS #11 error's message is its CKR_ name).
function attempt(name, fn) {
  try {
    return fn();
  } catch (e) {
    fail(name, e && e.stack ? e.stack : e);
    return undefined;
  }
}

// refused NAME CODE FN: FN throws an error whose message starts with CODE.
function refused(name, code, fn) {
  try {
    fn();
    fail(name, `expected ${code}, got success`);
  } catch (e) {
    const message = e && e.message ? e.message : String(e);
    if (message.startsWith(code)) pass(name);
    else fail(name, `expected ${code}, got: ${message}`);
  }
}

const digest = (alg, data) => crypto.createHash(alg).update(data).digest();

// Messages of 1, 64 (one block) and 100,000 bytes; the empty one is checked on
// its own, since the bindings cannot pass it as an empty Buffer.
const messages = [1, 64, 100000].map((n) => crypto.randomBytes(n));

// randomAfterSeed SEED N: the bytes that the token's C_GenerateRandom hands
// out after C_SeedRandom(SEED): srand() of the first four bytes of SHA-1(SEED),
// most significant first, then the low byte of each rand(), computed by the C
// library itself.
function randomAfterSeed(seed, n) {
  const value = digest("sha1", seed).readUInt32BE(0);
  const script = "import ctypes, sys\nc = ctypes.CDLL(None)\nc.srand(ctypes.c_uint(int(sys.argv[1])))\n" +
    "print(bytes(c.rand() & 255 for _ in range(int(sys.argv[2]))).hex())";
  return Buffer.from(execFileSync("/usr/bin/python3", ["-c", script, String(value), String(n)]).toString().trim(), "hex");
}

function finish() {
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed === 0 && passed > 0 ? 0 : 1;
}

module.exports = {
  module: module_, certificate, PIN, CERT_ID, pass, fail, expect, attempt, refused, digest, messages,
  randomAfterSeed, finish,
};
