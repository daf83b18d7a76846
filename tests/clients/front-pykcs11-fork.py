#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# PyKCS11 (Debian's python3-pykcs11) with the front across a fork. The parent
# logs in and starts a digest; the child then calls C_Initialize itself and
# works on its own: a public session, a digest (against hashlib), the
# certificate (against the committed file), a login of its own. Afterwards the
# parent's session, login and digest go on as if there had been no child.
# Usage: front-pykcs11-fork.py path/to/libvelmorvault-mt.so (VELMORVAULT_FRONT wins).
import hashlib
import json
import os
import sys

import PyKCS11
from PyKCS11 import LowLevel

sys.dont_write_bytecode = True
from common import PIN, cert, code, name  # noqa: E402 (after the setting above)

front = os.environ.get("VELMORVAULT_FRONT") or (sys.argv[1] if len(sys.argv) > 1 else None)
if not front:
    sys.exit("usage: front-pykcs11-fork.py path/to/libvelmorvault-mt.so (or set VELMORVAULT_FRONT)")
SHA1 = PyKCS11.Mechanism(LowLevel.CKM_SHA_1)
# The RSA private key object's CKA_MODULUS.
MODULUS = bytes.fromhex("111213141516")
print("# module:", front)


def value(session, cls, kind):
    """The attribute `kind` of each object of class `cls` that the session sees."""
    found = session.findObjects([(LowLevel.CKA_CLASS, cls)])
    return [bytes(session.getAttributeValue(o, [kind], allAsBinary=True)[0]) for o in found]


def child(lib, results):
    """The child's work; each result a (name, expected, got) triple."""
    def expect(name, expected, got):
        results.append(("child: " + name, repr(expected), repr(got)))

    expect("C_GetSlotList before its C_Initialize: CKR_CRYPTOKI_NOT_INITIALIZED",
           "CKR_CRYPTOKI_NOT_INITIALIZED", code(lib.getSlotList))
    expect("C_Initialize", "CKR_OK", name(lib.lib.C_Initialize()))
    expect("C_GetSlotList: slot 0", [0], lib.getSlotList())
    session = lib.openSession(0)
    expect("a new session is public: the parent's login is not the child's",
           LowLevel.CKS_RO_PUBLIC_SESSION, session.getSessionInfo().state)
    data = os.urandom(5000)
    expect("C_Digest SHA-1 equals hashlib", hashlib.sha1(data).hexdigest(), bytes(session.digest(data, SHA1)).hex())
    expect("the certificate is the committed one", [cert.hex()],
           [v.hex() for v in value(session, LowLevel.CKO_CERTIFICATE, LowLevel.CKA_VALUE)])
    expect("no private key before its own login", [], value(session, LowLevel.CKO_PRIVATE_KEY, LowLevel.CKA_MODULUS))
    expect("C_Login", "CKR_OK", code(lambda: session.login(PIN)))
    expect("the private key's modulus after its login", [MODULUS.hex()],
           [v.hex() for v in value(session, LowLevel.CKO_PRIVATE_KEY, LowLevel.CKA_MODULUS)])
    expect("C_Finalize", "CKR_OK", name(lib.lib.C_Finalize()))


def main():
    passed = failed = 0

    def expect(name, expected, got):
        nonlocal passed, failed
        if expected == got:
            passed += 1
            print("ok -", name)
        else:
            failed += 1
            print("not ok -", name)
            print("#   expected:", expected)
            print("#   got:     ", got)

    lib = PyKCS11.PyKCS11Lib()
    lib.load(front)
    session = lib.openSession(0)
    session.login(PIN)
    first, second = os.urandom(3000), os.urandom(7000)
    digest = session.digestSession(SHA1)
    digest.update(first)

    sys.stdout.flush()
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reader)
        results = []
        try:
            child(lib, results)
        except Exception as e:  # the parent reports what stopped the child
            results.append(("child: runs to its end", "", repr(e)))
        with os.fdopen(writer, "w") as out:
            json.dump(results, out)
        os._exit(0)
    os.close(writer)
    with os.fdopen(reader) as pipe:
        text = pipe.read()
    _, status = os.waitpid(pid, 0)
    expect("the child exits 0", 0, status)
    results = json.loads(text) if text else [("child: reports its results", "results", "nothing")]
    for name, expected, got in results:
        expect(name, expected, got)

    expect("parent: the session is still the user's", LowLevel.CKS_RO_USER_FUNCTIONS, session.getSessionInfo().state)
    digest.update(second)
    expect("parent: the digest begun before the fork ends equal to hashlib",
           hashlib.sha1(first + second).hexdigest(), bytes(digest.final()).hex())
    expect("parent: the private key's modulus", [MODULUS.hex()],
           [v.hex() for v in value(session, LowLevel.CKO_PRIVATE_KEY, LowLevel.CKA_MODULUS)])
    session.logout()
    session.closeSession()

    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and passed > 0 else 1


sys.exit(main())
