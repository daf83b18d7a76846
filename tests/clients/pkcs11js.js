// SPDX-License-Identifier: MIT
// pkcs11js (npm) against the module: a whole application session, searches,
// attribute reads against the committed certificate, digests in one part and
// in several against node's crypto, a digest saved and resumed in a later
// session, and seeded random bytes against the C library's rand().
// Usage: node pkcs11js.js path/to/libvelmorvault.so
"use strict";
const pkcs11js = require("pkcs11js");
const t = require("./common.js");

// pkcs11js has no names for the session states.
const CKS_RO_PUBLIC_SESSION = 0;
const CKS_RO_USER_FUNCTIONS = 1;

const p = new pkcs11js.PKCS11();
p.load(t.module);
p.C_Initialize();

const info = p.C_GetInfo();
t.expect("C_GetInfo: Cryptoki version", { major: 2, minor: 10 }, info.cryptokiVersion);
t.expect("C_GetInfo: manufacturer", "BrindlemoorSoftwareHall", info.manufacturerID.trimEnd());
t.expect("C_GetInfo: library description", "VelmorVault", info.libraryDescription.trimEnd());
t.expect("C_GetInfo: library version", { major: 1, minor: 10 }, info.libraryVersion);

const slots = p.C_GetSlotList(true);
t.expect("C_GetSlotList: one slot, ID 0", [Buffer.alloc(8)], slots);
const slot = slots[0];
t.expect("C_GetSlotInfo: description", "Velmor software slot", p.C_GetSlotInfo(slot).slotDescription.trimEnd());

const token = p.C_GetTokenInfo(slot);
t.expect("C_GetTokenInfo: label", "VelmorVault", token.label.trimEnd());
t.expect("C_GetTokenInfo: model", "Soft", token.model.trimEnd());
t.expect("C_GetTokenInfo: serial number", "0000000000000000", token.serialNumber);
const flags = pkcs11js.CKF_RNG | pkcs11js.CKF_WRITE_PROTECTED | pkcs11js.CKF_LOGIN_REQUIRED |
  pkcs11js.CKF_USER_PIN_INITIALIZED | pkcs11js.CKF_TOKEN_INITIALIZED;
t.expect("C_GetTokenInfo: RNG, write-protected, login required, initialised", flags, token.flags & flags);
// utcTime is YYYYMMDDhhmmss00, taken when the call was made.
const clock = Date.parse(token.utcTime.replace(/^(\d{4})(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)00$/, "$1-$2-$3T$4:$5:$6Z"));
if (Math.abs(clock - Date.now()) < 60000) t.pass("C_GetTokenInfo: utcTime is the current UTC time");
else t.fail("C_GetTokenInfo: utcTime is the current UTC time", `utcTime ${token.utcTime}, now ${new Date().toISOString()}`);

t.expect("C_GetMechanismList: MD5 and SHA-1", [pkcs11js.CKM_MD5, pkcs11js.CKM_SHA_1].sort(),
  p.C_GetMechanismList(slot).sort());
for (const mech of [pkcs11js.CKM_MD5, pkcs11js.CKM_SHA_1]) {
  t.expect(`C_GetMechanismInfo(0x${mech.toString(16)}): digest only`, pkcs11js.CKF_DIGEST,
    p.C_GetMechanismInfo(slot, mech).flags);
}

let session = p.C_OpenSession(slot, pkcs11js.CKF_SERIAL_SESSION);
t.expect("C_GetSessionInfo: read-only public session", CKS_RO_PUBLIC_SESSION, p.C_GetSessionInfo(session).state);

function find(template) {
  p.C_FindObjectsInit(session, template);
  const found = p.C_FindObjects(session, 10);
  p.C_FindObjectsFinal(session);
  return found;
}
const classOf = (h) => p.C_GetAttributeValue(session, h, [{ type: pkcs11js.CKA_CLASS }])[0].value.readUInt32LE(0);
const classes = () => find([]).map(classOf).sort();

t.expect("before login: the data object and the certificate",
  [pkcs11js.CKO_DATA, pkcs11js.CKO_CERTIFICATE].sort(), classes());
t.refused("a wrong PIN", "CKR_PIN_INCORRECT", () => p.C_Login(session, pkcs11js.CKU_USER, "wrongpin"));
t.attempt("C_Login", () => p.C_Login(session, pkcs11js.CKU_USER, t.PIN));
t.expect("C_GetSessionInfo: read-only user session", CKS_RO_USER_FUNCTIONS, p.C_GetSessionInfo(session).state);
t.expect("after login: the key, the data object, the certificate and the clock",
  [pkcs11js.CKO_PRIVATE_KEY, pkcs11js.CKO_DATA, pkcs11js.CKO_CERTIFICATE, pkcs11js.CKO_HW_FEATURE].sort(), classes());

const certs = find([{ type: pkcs11js.CKA_CLASS, value: pkcs11js.CKO_CERTIFICATE }]);
t.expect("search by CKA_CLASS: one certificate", 1, certs.length);
const [value, id] = p.C_GetAttributeValue(session, certs[0], [{ type: pkcs11js.CKA_VALUE }, { type: pkcs11js.CKA_ID }]);
t.expect("the certificate's CKA_VALUE is the committed certificate", t.certificate, value.value);
t.expect("the certificate's CKA_ID", t.CERT_ID, id.value);
t.expect("search by CKA_ID: the key and the certificate", 2, find([{ type: pkcs11js.CKA_ID, value: t.CERT_ID }]).length);

// The labels include their terminating NUL; a JavaScript string carries none.
t.expect("search by CKA_LABEL as a string: nothing", [],
  find([{ type: pkcs11js.CKA_LABEL, value: "A certificate object" }]));
t.expect("search by CKA_LABEL with its NUL: the certificate", certs,
  find([{ type: pkcs11js.CKA_LABEL, value: Buffer.from("A certificate object\0") }]));
t.attempt("C_Logout", () => p.C_Logout(session));
t.expect("after logout: the data object and the certificate",
  [pkcs11js.CKO_DATA, pkcs11js.CKO_CERTIFICATE].sort(), classes());

for (const [mech, alg, size] of [[pkcs11js.CKM_SHA_1, "sha1", 20], [pkcs11js.CKM_MD5, "md5", 16]]) {
  for (const m of t.messages) {
    p.C_DigestInit(session, { mechanism: mech });
    t.expect(`${alg}: C_Digest of ${m.length} bytes equals node's crypto`, t.digest(alg, m),
      t.attempt(`${alg}: C_Digest of ${m.length} bytes`, () => p.C_Digest(session, m, Buffer.alloc(size))));
    // Pieces of 7 bytes cross every block border at a different offset.
    p.C_DigestInit(session, { mechanism: mech });
    for (let i = 0; i < m.length; i += 7) p.C_DigestUpdate(session, m.subarray(i, i + 7));
    t.expect(`${alg}: C_DigestUpdate of ${m.length} bytes in 7-byte pieces equals node's crypto`, t.digest(alg, m),
      p.C_DigestFinal(session, Buffer.alloc(size)));
  }
  // pkcs11js passes a null pointer for an empty Buffer; a one-byte buffer
  // sliced to zero passes a real pointer and length 0.
  p.C_DigestInit(session, { mechanism: mech });
  t.refused(`${alg}: an empty Buffer arrives as a null pointer`, "CKR_DATA_INVALID",
    () => p.C_Digest(session, Buffer.alloc(0), Buffer.alloc(size)));
  p.C_DigestInit(session, { mechanism: mech });
  t.expect(`${alg}: the empty message, from a one-byte buffer sliced to zero`, t.digest(alg, Buffer.alloc(0)),
    t.attempt(`${alg}: C_Digest of a sliced buffer`, () => p.C_Digest(session, Buffer.alloc(1).subarray(0, 0), Buffer.alloc(size))));
}

// A digest saved half-way, finished, then resumed in a new session.
const whole = t.messages[2];
const half = 50001;
for (const [mech, alg, size] of [[pkcs11js.CKM_SHA_1, "sha1", 20], [pkcs11js.CKM_MD5, "md5", 16]]) {
  p.C_DigestInit(session, { mechanism: mech });
  p.C_DigestUpdate(session, whole.subarray(0, half));
  const state = p.C_GetOperationState(session);
  p.C_DigestUpdate(session, whole.subarray(half));
  t.expect(`${alg}: the digest that was saved, finished`, t.digest(alg, whole), p.C_DigestFinal(session, Buffer.alloc(size)));
  p.C_CloseSession(session);
  session = p.C_OpenSession(slot, pkcs11js.CKF_SERIAL_SESSION);
  t.attempt(`${alg}: C_SetOperationState in a new session`, () => p.C_SetOperationState(session, state, Buffer.alloc(8), Buffer.alloc(8)));
  p.C_DigestUpdate(session, whole.subarray(half));
  t.expect(`${alg}: the saved digest, resumed in a new session`, t.digest(alg, whole), p.C_DigestFinal(session, Buffer.alloc(size)));
}

for (const seed of [Buffer.from("seed"), Buffer.from("VelmorVault test data")]) {
  p.C_SeedRandom(session, seed);
  t.expect(`C_SeedRandom("${seed}"), then 32 bytes: the C library's rand() after srand`, t.randomAfterSeed(seed, 32),
    p.C_GenerateRandom(session, Buffer.alloc(32)));
}

t.attempt("C_CloseSession, C_Finalize", () => {
  p.C_CloseSession(session);
  p.C_Finalize();
});
t.finish();
