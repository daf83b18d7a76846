#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# PyKCS11 (Debian's python3-pykcs11) against the module: a whole application
# session, digests in one part and in several against hashlib, the certificate
# against the committed file, random bytes against the C library's rand(), and
# the PIN lockout, which lasts for the life of a process and so needs one.
# Usage: pykcs11.py path/to/libvelmorvault.so
import ctypes
import hashlib
import os
import subprocess
import sys

try:
    import PyKCS11
    from PyKCS11 import LowLevel
except ImportError:
    print("not ok - PyKCS11 is not installed (scripts/setup.sh test installs it)\n0 passed, 1 failed")
    sys.exit(1)
sys.dont_write_bytecode = True
from common import PIN, cert, code  # noqa: E402 (once PyKCS11 is known to be there)

module = sys.argv[1] if len(sys.argv) > 1 else None
if not module:
    sys.exit("usage: pykcs11.py path/to/libvelmorvault.so")
CERT_ID = bytes(range(1, 10))
libc = ctypes.CDLL(None)
results = {"passed": 0, "failed": 0}
print("# module:", module)


def expect(name, expected, got):
    if expected == got:
        results["passed"] += 1
        print("ok -", name)
    else:
        results["failed"] += 1
        print("not ok -", name)
        print("#   expected:", expected)
        print("#   got:     ", got)


def der_element(data, pos):
    """(tag, start of contents, end of element) of the DER element at pos."""
    tag, length = data[pos], data[pos + 1]
    pos += 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    return tag, pos, pos + length


def certificate_parts(data):
    """The issuer and subject Names (whole elements) and the serialNumber
    INTEGER's contents octets, read from the TBSCertificate."""
    _, tbs, _ = der_element(data, 0)
    _, pos, _ = der_element(data, tbs)
    elements = []
    while len(elements) < 6:
        tag, start, end = der_element(data, pos)
        elements.append((tag, pos, start, end))
        pos = end
    if elements[0][0] == 0xA0:  # the explicit version
        elements = elements[1:]
    serial, _, issuer, _, subject = elements[:5]
    return {
        LowLevel.CKA_SERIAL_NUMBER: data[serial[2]:serial[3]],
        LowLevel.CKA_ISSUER: data[issuer[1]:issuer[3]],
        LowLevel.CKA_SUBJECT: data[subject[1]:subject[3]],
    }


def attribute(session, handle, kind):
    return bytes(session.getAttributeValue(handle, [kind], allAsBinary=True)[0])


def handles(objects):
    return [o.value() for o in objects]


def main():
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)

    # 1-2: the library, the slot and the token.
    info = lib.getInfo()
    expect("C_GetInfo: Cryptoki 2.10", (2, 10), tuple(info.cryptokiVersion))
    expect("C_GetInfo: library version 1.10", (1, 10), tuple(info.libraryVersion))
    expect("C_GetInfo: manufacturer", "BrindlemoorSoftwareHall", info.manufacturerID.strip())
    expect("C_GetInfo: description", "VelmorVault", info.libraryDescription.strip())
    expect("C_GetSlotList: slot 0 only", [0], lib.getSlotList())
    expect("C_GetSlotInfo: description", "Velmor software slot", lib.getSlotInfo(0).slotDescription.strip())
    token = lib.getTokenInfo(0)
    expect("C_GetTokenInfo: label", "VelmorVault", token.label.strip())
    expect("C_GetTokenInfo: manufacturer", "BrindlemoorSoftwareHall", token.manufacturerID.strip())
    expect("C_GetTokenInfo: model", "Soft", token.model.strip())
    expect("C_GetTokenInfo: serial number", "0000000000000000", token.serialNumber)
    expect("C_GetTokenInfo: flags of a fresh process", 0x46F, token.flags)
    expect("C_GetTokenInfo: UTC time is 14 digits and 00",
           (True, "00"), (token.utcTime.isdigit() and len(token.utcTime) == 16, token.utcTime[14:]))
    expect("C_GetMechanismList: MD5 and SHA-1", ["CKM_MD5", "CKM_SHA_1"], lib.getMechanismList(0))
    expect("C_GetMechanismInfo: SHA-1 digests", LowLevel.CKF_DIGEST,
           lib.getMechanismInfo(0, "CKM_SHA_1").flags)

    # 3: the one session, public.
    session = lib.openSession(0)
    expect("C_OpenSession: read-only public session", LowLevel.CKS_RO_PUBLIC_SESSION, session.getSessionInfo().state)
    expect("a second C_OpenSession: CKR_SESSION_EXISTS", "CKR_SESSION_EXISTS", code(lambda: lib.openSession(0)))
    expect("C_FindObjects without login: the certificate and the data object", [3, 2], handles(session.findObjects()))

    # 4: the user logs in; the key and the clock show.
    session.login(PIN)
    expect("C_Login: user functions", LowLevel.CKS_RO_USER_FUNCTIONS, session.getSessionInfo().state)
    expect("C_FindObjects after login: all four", [4, 3, 2, 1], handles(session.findObjects()))

    # 5-6: the certificate by its class, and its value.
    found = session.findObjects([(LowLevel.CKA_CLASS, LowLevel.CKO_CERTIFICATE)])
    expect("C_FindObjects for CKO_CERTIFICATE: handle 3", [3], handles(found))
    certificate = found[0]
    expect("the certificate's CKA_VALUE is the committed certificate", cert, attribute(session, certificate, LowLevel.CKA_VALUE))
    for kind, value in certificate_parts(cert).items():
        expect("the certificate's %s is its part of the certificate" % PyKCS11.CKA[kind],
               value.hex(), attribute(session, certificate, kind).hex())
    expect("the certificate's CKA_ID", CERT_ID, attribute(session, certificate, LowLevel.CKA_ID))
    expect("the certificate's label, with its NUL", b"A certificate object\0", attribute(session, certificate, LowLevel.CKA_LABEL))
    data_object = session.findObjects([(LowLevel.CKA_CLASS, LowLevel.CKO_DATA)])[0]
    oid = subprocess.run(["openssl", "asn1parse", "-genstr", "OID:1.2.840.113549.1.7.1", "-noout", "-out", "/dev/stdout"],
                         capture_output=True, check=True).stdout
    expect("the data object's CKA_OBJECT_ID is the DER encoding of 1.2.840.113549.1.7.1, as openssl encodes it",
           oid.hex(), attribute(session, data_object, LowLevel.CKA_OBJECT_ID).hex())
    expect("CKA_ID finds the key and the certificate", [3, 1],
           handles(session.findObjects([(LowLevel.CKA_ID, CERT_ID)])))

    # 7: digests, one part and several, against hashlib.
    MECHANISMS = {"MD5": (PyKCS11.Mechanism(LowLevel.CKM_MD5), hashlib.md5),
                  "SHA-1": (PyKCS11.Mechanism(LowLevel.CKM_SHA_1), hashlib.sha1)}
    expect("C_Digest SHA-1 over the certificate", hashlib.sha1(cert).digest(),
           bytes(session.digest(cert, MECHANISMS["SHA-1"][0])))
    messages = {n: os.urandom(n) for n in (0, 1, 55, 56, 63, 64, 65, 1000, 100000)}
    for label, (mechanism, reference) in MECHANISMS.items():
        for n, data in messages.items():
            if n == 0:
                # PyKCS11 refuses empty data itself (CKR_ARGUMENTS_BAD) before it
                # calls the module: the empty message is C_DigestInit, C_DigestFinal.
                expect("C_DigestInit, C_DigestFinal %s: the empty message" % label, reference(data).digest(),
                       bytes(session.digestSession(mechanism).final()))
                continue
            expect("C_Digest %s over %d bytes" % (label, n), reference(data).digest(),
                   bytes(session.digest(data, mechanism)))
        for n, part in ((1000, 1), (100000, 63), (100000, 64), (100000, 65), (100000, 4096)):
            data = messages[n]
            digest = session.digestSession(mechanism)
            for i in range(0, len(data), part):
                digest.update(data[i:i + part])
            expect("C_DigestUpdate %s over %d bytes in parts of %d" % (label, len(data), part),
                   reference(data).digest(), bytes(digest.final()))

    # Random bytes: after C_SeedRandom the low bytes of rand() after srand with the
    # first four bytes of the seed's SHA-1, big-endian.
    seed = b"VelmorVault"
    session.seedRandom(seed)
    drawn = bytes(session.generateRandom(32))
    libc.srand(int.from_bytes(hashlib.sha1(seed).digest()[:4], "big"))
    expect("C_GenerateRandom after C_SeedRandom follows rand()", bytes(libc.rand() & 255 for _ in range(32)), drawn)
    session.seedRandom(seed)
    expect("the same seed gives the same bytes", drawn, bytes(session.generateRandom(32)))

    # 8: log out, close, and the private objects are hidden again.
    session.logout()
    expect("C_Logout: public again", LowLevel.CKS_RO_PUBLIC_SESSION, session.getSessionInfo().state)
    expect("C_FindObjects after logout: public objects only", [3, 2], handles(session.findObjects()))
    session.closeSession()

    # Lockout: three wrong PINs use up the tries; then the right one is refused,
    # also in a new session, and the token reports the PIN locked.
    session = lib.openSession(0)
    for attempt in (1, 2, 3):
        expect("wrong PIN, try %d: CKR_PIN_INCORRECT" % attempt, "CKR_PIN_INCORRECT",
               code(lambda: session.login("wrongpin")))
    expect("the right PIN after three wrong ones: CKR_PIN_LOCKED", "CKR_PIN_LOCKED", code(lambda: session.login(PIN)))
    session.closeSession()
    session = lib.openSession(0)
    expect("the right PIN in a new session: still CKR_PIN_LOCKED", "CKR_PIN_LOCKED", code(lambda: session.login(PIN)))
    expect("C_GetTokenInfo: CKF_USER_PIN_LOCKED", LowLevel.CKF_USER_PIN_LOCKED,
           lib.getTokenInfo(0).flags & LowLevel.CKF_USER_PIN_LOCKED)
    session.closeSession()


try:
    main()
except Exception as e:  # a call that failed where none should: the rest cannot run
    results["failed"] += 1
    print("not ok - stopped by %r" % e)

print("%d passed, %d failed" % (results["passed"], results["failed"]))
sys.exit(1 if results["failed"] or not results["passed"] else 0)
