// SPDX-License-Identifier: MIT
// graphene-pk11 (npm, over pkcs11js) against the module: module, slot and
// token information, login, searches, the certificate against the committed
// file, digests against node's crypto, a digest saved and resumed, and random
// bytes against the C library's rand().
// Usage: node graphene.js path/to/libvelmorvault.so
"use strict";
const graphene = require("graphene-pk11");
const t = require("./common.js");

const mod = graphene.Module.load(t.module, "VelmorVault");
mod.initialize();
t.expect("module: library description", "VelmorVault", mod.libraryDescription);
t.expect("module: manufacturer", "BrindlemoorSoftwareHall", mod.manufacturerID);
t.expect("module: Cryptoki version", { major: 2, minor: 10 }, mod.cryptokiVersion);

const slots = mod.getSlots(true);
t.expect("getSlots: one slot", 1, slots.length);
const slot = slots.items(0);
t.expect("slot: description", "Velmor software slot", slot.slotDescription);
const token = slot.getToken();
t.expect("token: label", "VelmorVault", token.label);
t.expect("token: model", "Soft", token.model);
t.expect("token: serial number", "0000000000000000", token.serialNumber);
const mechanisms = slot.getMechanisms();
const names = [];
for (let i = 0; i < mechanisms.length; i++) names.push(mechanisms.items(i).name);
t.expect("slot: mechanisms", ["MD5", "SHA_1"], names.sort());

const session = slot.open();
t.attempt("login", () => session.login(t.PIN));

const all = session.find();
t.expect("after login: four objects", 4, all.length);
// The clock, a CKO_HW_FEATURE object, has no CKA_LABEL: a loop that reads
// every object's label must pass over it.
const labels = [];
for (let i = 0; i < all.length; i++) {
  const object = all.items(i);
  if (object.class === graphene.ObjectClass.HW_FEATURE) {
    t.refused("the clock's label", "CKR_ATTRIBUTE_TYPE_INVALID", () => object.getAttribute("label"));
  } else {
    labels.push(object.getAttribute("label"));
  }
}
t.expect("the labels of the other three, each with its NUL",
  ["A certificate object\0", "A data object\0", "An RSA private key object\0"], labels.sort());

const certs = session.find({ class: graphene.ObjectClass.CERTIFICATE });
t.expect("find by class: one certificate", 1, certs.length);
const cert = certs.items(0).toType();
t.expect("the certificate's value is the committed certificate", t.certificate, cert.value);
t.expect("the certificate's ID", t.CERT_ID, cert.id);
t.expect("find by label as a string: nothing", 0, session.find({ label: "A certificate object" }).length);
t.expect("find by label with its NUL: the certificate", 1, session.find({ label: "A certificate object\0" }).length);

for (const alg of ["sha1", "md5"]) {
  for (const m of t.messages) {
    t.expect(`${alg}: once() over ${m.length} bytes equals node's crypto`, t.digest(alg, m),
      t.attempt(`${alg}: once() over ${m.length} bytes`, () => session.createDigest(alg).once(m)));
    const d = session.createDigest(alg);
    for (let i = 0; i < m.length; i += 4096) d.update(m.subarray(i, i + 4096));
    t.expect(`${alg}: update() in 4 KiB pieces over ${m.length} bytes equals node's crypto`, t.digest(alg, m), d.final());
  }
  t.refused(`${alg}: once() over an empty Buffer`, "CKR_DATA_INVALID", () => session.createDigest(alg).once(Buffer.alloc(0)));
  t.expect(`${alg}: the empty message, final() with no update()`, t.digest(alg, Buffer.alloc(0)), session.createDigest(alg).final());
}

// graphene's getOperationState() throws "Not implemented"; the pkcs11js
// object under it saves and restores the digest.
const whole = t.messages[2];
const d = session.createDigest("sha1");
d.update(whole.subarray(0, 30000));
const state = t.attempt("C_GetOperationState through session.lib", () => session.lib.C_GetOperationState(session.handle));
t.attempt("C_SetOperationState through session.lib", () => {
  d.update(whole.subarray(30000, 60000));
  session.lib.C_SetOperationState(session.handle, state, Buffer.alloc(8), Buffer.alloc(8));
});
d.update(whole.subarray(30000));
t.expect("sha1: the digest restored to its saved state, finished", t.digest("sha1", whole), d.final());

const seed = Buffer.from("graphene");
session.lib.C_SeedRandom(session.handle, seed);
t.expect("generateRandom(32) after C_SeedRandom: the C library's rand() after srand",
  t.randomAfterSeed(seed, 32), session.generateRandom(32));

t.attempt("logout, close, finalize", () => {
  session.logout();
  session.close();
  mod.finalize();
});
t.finish();
