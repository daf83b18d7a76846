#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Writes the seed corpora: programs in the harness's input format (see the
# readers in arguments.cpp), the module's in corpus/ and the front's, which
# interleave sessions, in corpus-front/. Run from anywhere: python3 fuzz/seeds.py
# `VV_FUZZ_TRACE=1 build/fuzz/velmorvault_fuzz fuzz/corpus/NAME` (or
# velmorvault_fuzz_front with corpus-front/NAME) replays one and prints each
# call with its answer.
import os
import struct

# Function list slots.
SLOT = {name: i for i, name in enumerate("""
C_Initialize C_Finalize C_GetInfo C_GetFunctionList C_GetSlotList C_GetSlotInfo C_GetTokenInfo
C_GetMechanismList C_GetMechanismInfo C_InitToken C_InitPIN C_SetPIN C_OpenSession C_CloseSession
C_CloseAllSessions C_GetSessionInfo C_GetOperationState C_SetOperationState C_Login C_Logout
C_CreateObject C_CopyObject C_DestroyObject C_GetObjectSize C_GetAttributeValue C_SetAttributeValue
C_FindObjectsInit C_FindObjects C_FindObjectsFinal C_EncryptInit C_Encrypt C_EncryptUpdate
C_EncryptFinal C_DecryptInit C_Decrypt C_DecryptUpdate C_DecryptFinal C_DigestInit C_Digest
C_DigestUpdate C_DigestKey C_DigestFinal C_SignInit C_Sign C_SignUpdate C_SignFinal
C_SignRecoverInit C_SignRecover C_VerifyInit C_Verify C_VerifyUpdate C_VerifyFinal
C_VerifyRecoverInit C_VerifyRecover C_DigestEncryptUpdate C_DecryptDigestUpdate
C_SignEncryptUpdate C_DecryptVerifyUpdate C_GenerateKey C_GenerateKeyPair C_WrapKey C_UnwrapKey
C_DeriveKey C_SeedRandom C_GenerateRandom C_GetFunctionStatus C_CancelFunction
C_WaitForSlotEvent""".split())}
assert len(SLOT) == 68

# Start states (header bits 0-1).
UNINITIALISED, INITIALISED, PUBLIC, USER = range(4)

PRESENT, NULL = b"\x00", b"\x03"
HANDLE1 = b"\x00"      # session handle 1
SLOT0 = b"\x00"        # slot 0
KEY0 = b"\x00"         # key handle 0
MD5, SHA1 = b"\x00", b"\x01"
CKU_USER = b"\x00"
PIN_USER, PIN_INPUT = b"\x00", b"\x02"
STATE_LAST_SAVED, STATE_PATCHED = b"\x00", b"\x03"
WORD_NFOUND = b"\x02"  # the third of the meaningful words; then the value: 3 of the boundaries
# Attribute types and dictionary values, by their index in arguments.cpp.
CKA_CLASS, CKA_TOKEN, CKA_LABEL, CKA_VALUE, CKA_ID = b"\x00", b"\x01", b"\x03", b"\x05", b"\x0c"
CKO_CERTIFICATE, TRUE, ID, DATA_LABEL, DATA_VALUE = b"\x01", b"\x05", b"\x07", b"\x08", b"\x0a"


def number(n):
    if n < 0xF0:
        return bytes([n])
    specials = {1143: 0xF8, 1144: 0xF9, 1145: 0xFA, 256: 0xFB}
    if n in specials:
        return bytes([specials[n]])
    return b"\xff" + struct.pack("<Q", n)


def call(name, *args):
    return bytes([SLOT[name]]) + b"".join(args)


def data(content):
    return PRESENT + number(len(content)) + content


def sized(capacity, buffer=True):
    return (PRESENT if buffer else NULL) + PRESENT + number(capacity)


def pin(text=None):
    if text is None:
        return PRESENT + number(8) + PIN_USER
    return PRESENT + number(len(text)) + PIN_INPUT + text


def template(*records):
    out = PRESENT + bytes([len(records)])
    for r in records:
        out += r
    return out


def match(type_, value):  # a record whose value comes from the dictionary
    return type_ + PRESENT + b"\x00" + value


def query(type_):  # a record with a null pValue
    return type_ + NULL + b"\x01" + number(0)


def room(type_, length):  # a record with a buffer of `length` bytes
    return type_ + PRESENT + b"\x01" + number(length)


def mechanism(which):
    return PRESENT + which + NULL + number(0)


def program(start, *calls, more=0, schedule=None):
    """`more`: the sessions the front opens besides the first (header bits 3-5);
    `schedule`: the fault schedule's seed, per cent and code (header bit 6),
    on the front followed by two action terms (see front_schedule)."""
    header = bytes([start | more << 3 | (0x40 if schedule else 0)])
    return header + (bytes(schedule) if schedule else b"") + b"".join(calls)


# The front's action terms: an action and when it fires.
ACTION = {"none": 0, "remove": 1, "insert": 2, "restart": 3, "logout": 4, "short": 5}


def at(n):
    """A term that fires at the n-th call counted at "*", the start's calls included."""
    assert 1 <= n <= 155
    return 100 + n


def front_schedule(seed=0, percent=0, code=0, first=("none", 0), second=("none", 0)):
    """`seed=S; *=FIRST -> SECOND -> P% rv(CODE)`; each term (action, per cent or at(n))."""
    return (seed, percent, code, ACTION[first[0]], first[1], ACTION[second[0]], second[1])


def rank(k):
    """For the front: the open session of rank k (0 the lowest handle)."""
    return bytes([k])


NOT_OPEN = b"\xe0"  # for the front: the lowest handle that is not open


def init_args(callbacks, flags=0, create_fails=False):
    """C_Initialize's arguments: the four mutex functions or none."""
    return PRESENT + bytes([(0x0F if callbacks else 0) | (0x20 if create_fails else 0)]) + number(flags)


def open_session():
    return call("C_OpenSession", SLOT0, number(4), NULL, b"\x00", PRESENT)


def wait_event():  # C_WaitForSlotEvent, never blocking, with a slot to report
    return call("C_WaitForSlotEvent", number(0), PRESENT, NULL)


SEEDS = {
    "typical-session": program(
        UNINITIALISED,
        call("C_GetFunctionList", PRESENT),
        call("C_Initialize", NULL),
        call("C_GetSlotList", b"\x01", sized(0, buffer=False)),
        call("C_GetSlotList", b"\x01", sized(1)),
        call("C_GetTokenInfo", SLOT0, PRESENT),
        call("C_OpenSession", SLOT0, number(4), NULL, b"\x00", PRESENT),
        call("C_Login", HANDLE1, CKU_USER, pin()),
        call("C_FindObjectsInit", HANDLE1, template(match(CKA_CLASS, CKO_CERTIFICATE))),
        call("C_FindObjects", HANDLE1, PRESENT, number(10), PRESENT),
        call("C_FindObjectsFinal", HANDLE1),
        call("C_GetAttributeValue", HANDLE1, b"\x02", template(query(CKA_VALUE))),
        call("C_GetAttributeValue", HANDLE1, b"\x02", template(room(CKA_VALUE, 1144))),
        call("C_DigestInit", HANDLE1, mechanism(SHA1)),
        call("C_Digest", HANDLE1, data(b"the certificate, standing in"), sized(20)),
        call("C_Logout", HANDLE1),
        call("C_CloseSession", HANDLE1),
        call("C_Finalize", NULL),
    ),
    "digest-save-restore": program(
        PUBLIC,
        call("C_DigestInit", HANDLE1, mechanism(MD5)),
        call("C_DigestUpdate", HANDLE1, data(b"first part, ")),
        call("C_GetOperationState", HANDLE1, sized(0, buffer=False)),
        call("C_GetOperationState", HANDLE1, sized(120)),
        call("C_DigestUpdate", HANDLE1, data(b"second part")),
        call("C_DigestFinal", HANDLE1, sized(16)),
        call("C_SetOperationState", HANDLE1, number(120), PRESENT, STATE_LAST_SAVED, KEY0, KEY0),
        call("C_DigestUpdate", HANDLE1, data(b"second part")),
        call("C_DigestFinal", HANDLE1, sized(15)),
        call("C_DigestFinal", HANDLE1, sized(16)),
        call("C_DigestInit", HANDLE1, mechanism(SHA1)),
        call("C_DigestUpdate", HANDLE1, data(bytes(range(70)))),
        call("C_GetOperationState", HANDLE1, sized(200)),
        call("C_Digest", HANDLE1, data(b"rest"), sized(20)),
        call("C_SetOperationState", HANDLE1, number(120), PRESENT, STATE_LAST_SAVED, KEY0, KEY0),
        call("C_Digest", HANDLE1, data(b"rest"), sized(20)),
    ),
    "search": program(
        USER,
        call("C_FindObjectsInit", HANDLE1, template(match(CKA_ID, ID))),
        call("C_FindObjects", HANDLE1, PRESENT, number(1), PRESENT),
        call("C_DigestInit", HANDLE1, mechanism(SHA1)),
        call("C_GetOperationState", HANDLE1, sized(120)),
        call("C_FindObjects", HANDLE1, PRESENT, number(10), PRESENT),
        call("C_SetOperationState", HANDLE1, number(120), PRESENT, STATE_LAST_SAVED, KEY0, KEY0),
        call("C_FindObjects", HANDLE1, PRESENT, number(10), PRESENT),
        call("C_FindObjectsInit", HANDLE1, template(match(CKA_TOKEN, TRUE))),
        call("C_Logout", HANDLE1),
        call("C_FindObjects", HANDLE1, PRESENT, number(10), PRESENT),
        call("C_FindObjectsInit", HANDLE1, template(match(CKA_LABEL, DATA_LABEL), match(CKA_VALUE, DATA_VALUE))),
        call("C_FindObjects", HANDLE1, PRESENT, number(4), PRESENT),
        call("C_FindObjectsInit", HANDLE1, template()),
        call("C_FindObjects", HANDLE1, PRESENT, number(0), PRESENT),
        call("C_FindObjectsFinal", HANDLE1),
    ),
    # A saved state edited by the caller: its pending-result count lowered to 3.
    "restore-edited-search": program(
        USER,
        call("C_FindObjectsInit", HANDLE1, template()),
        call("C_DigestInit", HANDLE1, mechanism(SHA1)),
        call("C_GetOperationState", HANDLE1, sized(120)),
        call("C_SetOperationState", HANDLE1, number(120), PRESENT, STATE_PATCHED, WORD_NFOUND, b"\x03", KEY0, KEY0),
        call("C_FindObjects", HANDLE1, PRESENT, number(10), PRESENT),
        call("C_GetOperationState", HANDLE1, sized(120)),
    ),
    # Calls that fail at random (a fifth of them, CKR_DEVICE_ERROR): each changes nothing.
    "faults-digest": program(
        PUBLIC,
        call("C_DigestInit", HANDLE1, mechanism(SHA1)),
        call("C_DigestUpdate", HANDLE1, data(b"abc")),
        call("C_DigestUpdate", HANDLE1, data(b"def")),
        call("C_GetOperationState", HANDLE1, sized(120)),
        call("C_DigestFinal", HANDLE1, sized(20)),
        call("C_FindObjectsInit", HANDLE1, template(match(CKA_CLASS, CKO_CERTIFICATE))),
        call("C_FindObjects", HANDLE1, PRESENT, number(4), PRESENT),
        schedule=(7, 20, 0),
    ),
    "lockout": program(
        PUBLIC,
        call("C_Login", HANDLE1, CKU_USER, pin(b"tumblea")),
        call("C_Login", HANDLE1, CKU_USER, pin(b"tumbleaF")),
        call("C_GetTokenInfo", SLOT0, PRESENT),
        call("C_Login", HANDLE1, CKU_USER, pin(b"wrongpin")),
        call("C_Login", HANDLE1, CKU_USER, pin()),
        call("C_GetTokenInfo", SLOT0, PRESENT),
        call("C_CloseSession", HANDLE1),
        call("C_Finalize", NULL),
        call("C_Initialize", NULL),
        call("C_OpenSession", SLOT0, number(4), NULL, b"\x00", PRESENT),
        call("C_Login", HANDLE1, CKU_USER, pin()),
    ),
}

FRONT_SEEDS = {
    # Three sessions, each with an operation of its own, their calls mixed.
    "interleaved-operations": program(
        PUBLIC,
        call("C_DigestInit", rank(0), mechanism(MD5)),
        call("C_DigestInit", rank(1), mechanism(SHA1)),
        call("C_DigestUpdate", rank(0), data(b"message ")),
        call("C_FindObjectsInit", rank(2), template()),
        call("C_DigestUpdate", rank(1), data(bytes(range(70)))),
        call("C_FindObjects", rank(2), PRESENT, number(1), PRESENT),
        call("C_DigestUpdate", rank(0), data(b"digest")),
        call("C_DigestFinal", rank(1), sized(20)),
        call("C_DigestUpdate", rank(1), data(b"over")),
        call("C_Digest", rank(0), data(b""), sized(16)),
        call("C_FindObjects", rank(2), PRESENT, number(10), PRESENT),
        call("C_DigestFinal", rank(2), sized(20)),
        more=2,
    ),
    # A state saved in one session and restored in another, digest and search.
    "state-across-sessions": program(
        USER,
        call("C_DigestInit", rank(0), mechanism(SHA1)),
        call("C_DigestUpdate", rank(0), data(b"first half, ")),
        call("C_GetOperationState", rank(0), sized(120)),
        call("C_GetOperationState", rank(1), sized(120)),
        call("C_SetOperationState", rank(1), number(120), PRESENT, STATE_LAST_SAVED, KEY0, KEY0),
        call("C_DigestUpdate", rank(0), data(b"second half")),
        call("C_DigestUpdate", rank(1), data(b"second half")),
        call("C_DigestFinal", rank(1), sized(20)),
        call("C_DigestFinal", rank(0), sized(20)),
        call("C_FindObjectsInit", rank(0), template(match(CKA_TOKEN, TRUE))),
        call("C_DigestInit", rank(0), mechanism(MD5)),
        call("C_GetOperationState", rank(0), sized(120)),
        call("C_SetOperationState", rank(1), number(120), PRESENT, STATE_PATCHED, WORD_NFOUND, b"\x03", KEY0, KEY0),
        call("C_FindObjects", rank(1), PRESENT, number(2), PRESENT),
        call("C_FindObjects", rank(0), PRESENT, number(10), PRESENT),
        call("C_FindObjects", rank(1), PRESENT, number(10), PRESENT),
        more=1,
    ),
    # One login for all: in one session, out in another, opened while logged
    # in; closing one, a handle not open, the last, and all.
    "login-and-closing": program(
        PUBLIC,
        call("C_Login", rank(1), CKU_USER, pin()),
        call("C_GetSessionInfo", rank(0), PRESENT),
        open_session(),
        call("C_FindObjectsInit", rank(3), template()),
        call("C_Login", rank(2), CKU_USER, pin()),
        call("C_Logout", rank(2)),
        call("C_FindObjects", rank(3), PRESENT, number(10), PRESENT),
        call("C_CloseSession", rank(0)),
        call("C_DigestInit", rank(0), mechanism(MD5)),
        open_session(),
        call("C_CloseSession", NOT_OPEN),
        call("C_DigestUpdate", NOT_OPEN, data(b"abc")),
        call("C_Login", rank(3), CKU_USER, pin()),
        call("C_CloseAllSessions", SLOT0),
        call("C_GetSessionInfo", rank(0), PRESENT),
        open_session(),
        call("C_GetSessionInfo", rank(0), PRESENT),
        call("C_CloseSession", rank(0)),
        more=2,
    ),
    # The locking modes, and a C_Initialize again after each C_Finalize.
    "reinitialise": program(
        PUBLIC,
        call("C_DigestInit", rank(1), mechanism(SHA1)),
        call("C_Finalize", NULL),
        call("C_Initialize", init_args(True, create_fails=True)),
        call("C_Initialize", init_args(True)),
        open_session(),
        open_session(),
        call("C_DigestInit", rank(1), mechanism(MD5)),
        call("C_Login", rank(0), CKU_USER, pin()),
        call("C_Initialize", init_args(False, flags=2)),
        call("C_Finalize", NULL),
        call("C_Initialize", init_args(True, flags=2)),
        open_session(),
        call("C_GetSessionInfo", rank(0), PRESENT),
        call("C_Finalize", NULL),
        call("C_Initialize", init_args(False, flags=2)),
        open_session(),
        call("C_DigestUpdate", rank(0), data(b"abc")),
        more=1,
    ),
    # A restart in the middle of a search (call 8 of all, the three opens of
    # the start first): every session closed and the login gone, old handles
    # closed, and the next session handle 1 again.
    "restart-amid-sessions": program(
        PUBLIC,
        call("C_DigestInit", rank(0), mechanism(MD5)),
        call("C_FindObjectsInit", rank(1), template()),
        call("C_DigestUpdate", rank(0), data(b"abc")),
        call("C_Login", rank(2), CKU_USER, pin()),
        call("C_FindObjects", rank(1), PRESENT, number(1), PRESENT),
        call("C_DigestUpdate", rank(0), data(b"def")),
        open_session(),
        call("C_GetSessionInfo", rank(0), PRESENT),
        call("C_DigestFinal", rank(0), sized(16)),
        call("C_Login", rank(0), CKU_USER, pin()),
        call("C_CloseSession", rank(0)),
        call("C_GetSessionInfo", rank(0), PRESENT),
        more=2,
        schedule=front_schedule(first=("restart", at(8))),
    ),
    # The token out at call 4 and back at call 11: while it is out the slot
    # says so, calls that name it answer CKR_TOKEN_NOT_PRESENT, and each
    # removal and insertion is one slot event; C_Finalize ends a removal.
    "removal-and-insertion": program(
        PUBLIC,
        call("C_DigestInit", rank(0), mechanism(SHA1)),
        call("C_GetSlotInfo", SLOT0, PRESENT),
        call("C_GetSlotInfo", SLOT0, PRESENT),
        call("C_GetSlotList", b"\x01", sized(0, buffer=False)),
        call("C_GetTokenInfo", SLOT0, PRESENT),
        open_session(),
        wait_event(),
        wait_event(),
        call("C_GetMechanismList", SLOT0, sized(8)),
        wait_event(),
        open_session(),
        call("C_DigestUpdate", rank(0), data(b"abc")),
        call("C_CloseAllSessions", SLOT0),
        call("C_GetSlotInfo", SLOT0, PRESENT),
        call("C_Finalize", NULL),
        call("C_Initialize", NULL),
        call("C_GetSlotList", b"\x01", sized(1)),
        more=1,
        schedule=front_schedule(first=("remove", at(4)), second=("insert", at(11))),
    ),
    # Logged in: the login ended by call 5's fault, that call running on; a
    # third of the size negotiations cut short, a tenth of all calls failing.
    "logout-and-short": program(
        USER,
        call("C_DigestInit", rank(0), mechanism(SHA1)),
        call("C_DigestUpdate", rank(0), data(b"abc")),
        call("C_FindObjects", rank(1), PRESENT, number(4), PRESENT),
        call("C_GetSessionInfo", rank(1), PRESENT),
        call("C_FindObjectsInit", rank(1), template()),
        call("C_FindObjects", rank(1), PRESENT, number(4), PRESENT),
        call("C_GetOperationState", rank(0), sized(120)),
        call("C_GetOperationState", rank(0), sized(120)),
        call("C_Digest", rank(1), data(b"x"), sized(20)),
        call("C_DigestFinal", rank(0), sized(20)),
        call("C_DigestFinal", rank(0), sized(20)),
        call("C_GetAttributeValue", rank(1), b"\x02", template(room(CKA_VALUE, 1144))),
        call("C_GetAttributeValue", rank(1), b"\x02", template(room(CKA_VALUE, 1144))),
        call("C_Login", rank(1), CKU_USER, pin()),
        call("C_GetMechanismList", SLOT0, sized(8)),
        call("C_GetSlotList", b"\x00", sized(1)),
        more=1,
        schedule=front_schedule(seed=3, percent=10, code=1, first=("logout", at(5)), second=("short", 33)),
    ),
    # Every session there can be, one more refused, and the last one working.
    "all-sessions": program(
        PUBLIC,
        *[open_session() for _ in range(57)],
        call("C_DigestInit", rank(63), mechanism(SHA1)),
        call("C_CloseSession", rank(31)),
        open_session(),
        call("C_DigestFinal", rank(63), sized(20)),
        more=7,
    ),
}


def write(folder, seeds):
    corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), folder)
    os.makedirs(corpus, exist_ok=True)
    for name, content in seeds.items():
        with open(os.path.join(corpus, name), "wb") as out:
            out.write(content)


if __name__ == "__main__":
    write("corpus", SEEDS)
    write("corpus-front", FRONT_SEEDS)
