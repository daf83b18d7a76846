// SPDX-License-Identifier: MIT
// The four fixed objects, attribute access and object search.
#include "velmorvault/internal.hpp"

#include "velmorvault/certparts.hpp"

#include <cstddef>
#include <cstring>
#include <iterator>

using namespace token;

namespace {

// ---- the values ---------------------------------------------------------------

constexpr CK_BBOOL cktrue = CK_TRUE;
constexpr CK_BBOOL ckfalse = CK_FALSE;
constexpr CK_OBJECT_CLASS prikeyclass = CKO_PRIVATE_KEY;
constexpr CK_OBJECT_CLASS dataclass = CKO_DATA;
constexpr CK_OBJECT_CLASS certclass = CKO_CERTIFICATE;
constexpr CK_OBJECT_CLASS featureclass = CKO_HW_FEATURE;
constexpr CK_KEY_TYPE rsakeytype = CKK_RSA;
constexpr CK_CERTIFICATE_TYPE x509type = CKC_X_509;
constexpr CK_HW_FEATURE_TYPE clocktype = CKH_CLOCK;
constexpr CK_ULONG pinflags = 0;
constexpr char label1[] = "An RSA private key object";  // the NUL belongs to the value
constexpr char label2[] = "A data object";
constexpr char label3[] = "A certificate object";
constexpr char app[] = "An Application";
constexpr CK_BYTE id[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
constexpr CK_DATE date1 = {{'1', '9', '9', '9'}, {'0', '1'}, {'0', '1'}};
constexpr CK_DATE date2 = {{'1', '9', '9', '9'}, {'1', '2'}, {'3', '1'}};
constexpr CK_BYTE mod[] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16};
constexpr CK_BYTE pubexp[] = {0x01, 0x00, 0x01};
constexpr CK_BYTE oid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};  // 1.2.840.113549.1.7.1
constexpr CK_BYTE dataval[] = {0xCA, 0xFE, 0xBA, 0xBE, 0xDE, 0xAD, 0xBE, 0xEF};

// The clock's value, the only object data that changes, stands in its template
// for the time of the call: each call that reads or searches it takes the time
// into a text of its own, so calls in different sessions share nothing.
using Clock = CK_UTF8CHAR[16];
constexpr Clock clockvalue = {};

// The three forms of an attribute. pValue is not const in the standard's
// record; nothing ever writes through it.
template <class T>
consteval CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, const T& value)
{
    return {type, const_cast<T*>(&value), sizeof value};
}
consteval CK_ATTRIBUTE empty(CK_ATTRIBUTE_TYPE type)
{
    return {type, const_cast<CK_BBOOL*>(&ckfalse), 0};
}
consteval CK_ATTRIBUTE sensitive(CK_ATTRIBUTE_TYPE type)
{
    return {type, nullptr, 0};
}
consteval CK_ATTRIBUTE part(CK_ATTRIBUTE_TYPE type, certificate::Part p)
{
    return {type, const_cast<unsigned char*>(certval + p.offset), static_cast<CK_ULONG>(p.length)};
}

// ---- the four objects ---------------------------------------------------------

constexpr CK_ATTRIBUTE template1[] = {  // handle 1: the RSA private key
    attr(CKA_CLASS, prikeyclass),
    attr(CKA_TOKEN, cktrue),
    attr(CKA_PRIVATE, cktrue),
    attr(CKA_MODIFIABLE, ckfalse),
    attr(CKA_LABEL, label1),
    attr(CKA_KEY_TYPE, rsakeytype),
    attr(CKA_ID, id),
    attr(CKA_START_DATE, date1),
    attr(CKA_END_DATE, date2),
    attr(CKA_DERIVE, ckfalse),
    attr(CKA_LOCAL, ckfalse),
    empty(CKA_SUBJECT),
    attr(CKA_SENSITIVE, cktrue),
    attr(CKA_SECONDARY_AUTH, ckfalse),
    attr(CKA_AUTH_PIN_FLAGS, pinflags),
    attr(CKA_DECRYPT, cktrue),
    attr(CKA_SIGN, cktrue),
    attr(CKA_SIGN_RECOVER, cktrue),
    attr(CKA_UNWRAP, cktrue),
    attr(CKA_EXTRACTABLE, ckfalse),
    attr(CKA_ALWAYS_SENSITIVE, ckfalse),
    attr(CKA_NEVER_EXTRACTABLE, ckfalse),
    attr(CKA_MODULUS, mod),
    attr(CKA_PUBLIC_EXPONENT, pubexp),
    sensitive(CKA_PRIVATE_EXPONENT),
    sensitive(CKA_PRIME_1),
    sensitive(CKA_PRIME_2),
    sensitive(CKA_EXPONENT_1),
    sensitive(CKA_EXPONENT_2),
    sensitive(CKA_COEFFICIENT),
};

constexpr CK_ATTRIBUTE template2[] = {  // handle 2: the data object
    attr(CKA_CLASS, dataclass),
    attr(CKA_TOKEN, cktrue),
    attr(CKA_PRIVATE, ckfalse),
    attr(CKA_MODIFIABLE, ckfalse),
    attr(CKA_LABEL, label2),
    attr(CKA_APPLICATION, app),
    attr(CKA_OBJECT_ID, oid),
    attr(CKA_VALUE, dataval),
};

constexpr CK_ATTRIBUTE template3[] = {  // handle 3: the certificate
    attr(CKA_CLASS, certclass),
    attr(CKA_TOKEN, cktrue),
    attr(CKA_PRIVATE, ckfalse),
    attr(CKA_MODIFIABLE, ckfalse),
    attr(CKA_LABEL, label3),
    attr(CKA_CERTIFICATE_TYPE, x509type),
    part(CKA_SUBJECT, certificate::parts.subject),
    attr(CKA_ID, id),
    part(CKA_ISSUER, certificate::parts.issuer),
    part(CKA_SERIAL_NUMBER, certificate::parts.serial),
    attr(CKA_VALUE, certval),
};

constexpr CK_ATTRIBUTE template4[] = {  // handle 4: the clock; no CKA_PRIVATE, so private
    attr(CKA_CLASS, featureclass),
    attr(CKA_HW_FEATURE_TYPE, clocktype),
    attr(CKA_VALUE, clockvalue),
};

// The template of handle h is entry h - 1.
constexpr const CK_ATTRIBUTE* objects[] = {template1, template2, template3, template4};
constexpr CK_ULONG numattr[] = {std::size(template1), std::size(template2), std::size(template3),
                                std::size(template4)};
static_assert(std::size(objects) == maxobjects && std::size(numattr) == maxobjects);

// What the lookups and the search rely on: no type twice in a template, and
// an attribute without a value has length 0 (so every boolean has its byte).
consteval bool wellFormed()
{
    for (std::size_t o = 0; o < maxobjects; ++o)
        for (CK_ULONG i = 0; i < numattr[o]; ++i) {
            if (objects[o][i].pValue == nullptr && objects[o][i].ulValueLen != 0)
                return false;
            for (CK_ULONG j = 0; j < i; ++j)
                if (objects[o][j].type == objects[o][i].type)
                    return false;
        }
    return true;
}
static_assert(wellFormed());

// ---- lookups, visibility, the object check --------------------------------------

const CK_ATTRIBUTE* getAttr(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type)
{
    for (CK_ULONG i = 0; i < ulCount; ++i)
        if (pTemplate[i].type == type)
            return &pTemplate[i];
    return nullptr;
}

CK_BBOOL getBoolAttr(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type, CK_BBOOL byDefault)
{
    const CK_ATTRIBUTE* a = getAttr(pTemplate, ulCount, type);
    return a != nullptr && a->ulValueLen == 1 ? *static_cast<const CK_BBOOL*>(a->pValue) : byDefault;
}

// hObject is 1 to 4.
const CK_ATTRIBUTE* findAttr(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type)
{
    return getAttr(objects[hObject - 1], numattr[hObject - 1], type);
}

// Who sees what, judged at the moment of each call:
//   nobody logged in (any other state)   2 data, 3 certificate
//   the user logged in                   1, 2, 3, 4
// An object without a one-byte CKA_PRIVATE (the clock) counts as private.
bool isVisible(CK_OBJECT_HANDLE hObject)
{
    return userLoggedIn() || !getBoolAttr(objects[hObject - 1], numattr[hObject - 1], CKA_PRIVATE, CK_TRUE);
}

// Every function that names an object: one the caller may not see is answered
// as if it did not exist.
CK_RV checkObject(CK_OBJECT_HANDLE hObject)
{
    if (!isObjectHandle(hObject))
        return CKR_OBJECT_HANDLE_INVALID;
    return isVisible(hObject) ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

// Copy, change and destroy: write-protected, but only for an object the caller sees.
CK_RV writeProtected(Site name, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                     const void* caller = __builtin_return_address(0))
{
    if (const CK_RV rv = enter(name, Guard::session, hSession, nullptr, nullptr, caller); rv != CKR_OK)
        return rv;
    if (const CK_RV rv = checkObject(hObject); rv != CKR_OK)
        return rv;
    return CKR_TOKEN_WRITE_PROTECTED;
}

// The bytes of `a`'s value in a call whose time is `now`.
const void* valueOf(const CK_ATTRIBUTE& a, const Clock& now)
{
    if (a.pValue == static_cast<const void*>(clockvalue))
        return static_cast<const void*>(now);
    return a.pValue;
}

// Records plus the bytes of every attribute that has a value; the clock always counts 16.
CK_ULONG objectSize(CK_OBJECT_HANDLE hObject)
{
    const CK_ATTRIBUTE* object = objects[hObject - 1];
    CK_ULONG size = numattr[hObject - 1] * sizeof(CK_ATTRIBUTE);
    for (CK_ULONG i = 0; i < numattr[hObject - 1]; ++i)
        if (object[i].pValue != nullptr)
            size += object[i].ulValueLen;
    return size;
}

// The n bytes at a and b are the same. Searches mostly name a class or a type,
// a CK_ULONG: that is compared in place rather than through memcmp.
bool sameBytes(const void* a, const void* b, CK_ULONG n)
{
    if (n == sizeof(CK_ULONG)) {
        CK_ULONG x, y;
        std::memcpy(&x, a, sizeof x);
        std::memcpy(&y, b, sizeof y);
        return x == y;
    }
    return std::memcmp(a, b, n) == 0;
}

// A sensitive attribute (no value) never matches, and neither does a caller's
// record without a value; lengths are compared before any byte is read.
bool matches(CK_OBJECT_HANDLE hObject, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, const Clock& now)
{
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE& wanted = pTemplate[i];
        const CK_ATTRIBUTE* have = findAttr(hObject, wanted.type);
        if (have == nullptr || have->pValue == nullptr || wanted.pValue == nullptr ||
            wanted.ulValueLen != have->ulValueLen ||
            !sameBytes(wanted.pValue, valueOf(*have, now), wanted.ulValueLen))
            return false;
    }
    return true;
}

// Some record of the template has a buffer for its value: the call is one that
// the fault schedule can make short.
bool asksForValues(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    if (pTemplate == nullptr)
        return false;
    for (CK_ULONG i = 0; i < ulCount; ++i)
        if (pTemplate[i].pValue != nullptr)
            return true;
    return false;
}

}  // namespace

bool token::isObjectHandle(CK_OBJECT_HANDLE hObject)
{
    return hObject >= 1 && hObject <= maxobjects;
}

// ---- object access -------------------------------------------------------------

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
{
    return refuse(Site::C_CreateObject, Guard::session, hSession, CKR_TOKEN_WRITE_PROTECTED);
}

CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR, CK_ULONG,
                   CK_OBJECT_HANDLE_PTR)
{
    return writeProtected(Site::C_CopyObject, hSession, hObject);
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    return writeProtected(Site::C_DestroyObject, hSession, hObject);
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR, CK_ULONG)
{
    return writeProtected(Site::C_SetAttributeValue, hSession, hObject);
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    if (const CK_RV rv = enter(Site::C_GetObjectSize, Guard::session, hSession); rv != CKR_OK)
        return rv;
    if (const CK_RV rv = checkObject(hObject); rv != CKR_OK)
        return rv;
    if (pulSize == nullptr)
        return CKR_DATA_INVALID;
    *pulSize = objectSize(hObject);
    return CKR_OK;
}

// Unlike the other output buffers, a value that does not fit is answered with
// CK_UNAVAILABLE_INFORMATION in its record; a null pValue asks for the length.
CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount)
{
    bool shortened = false;
    noteTemplate(pTemplate, ulCount);
    if (const CK_RV rv = enter(Site::C_GetAttributeValue, Guard::session, hSession, nullptr,
                               asksForValues(pTemplate, ulCount) ? &shortened : nullptr);
        rv != CKR_OK)
        return rv;
    if (const CK_RV rv = checkObject(hObject); rv != CKR_OK)
        return rv;
    if (ulCount != 0 && pTemplate == nullptr)
        return CKR_DATA_INVALID;
    Clock now;
    getutctime(now);
    // Every record is handled; the codes report on all of them, by precedence.
    bool sensitiveSeen = false, absentSeen = false, tooSmallSeen = false;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        CK_ATTRIBUTE& record = pTemplate[i];
        const CK_ATTRIBUTE* have = findAttr(hObject, record.type);
        if (have != nullptr && have->pValue == nullptr) {
            record.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            sensitiveSeen = true;
        } else if (have == nullptr) {
            record.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            absentSeen = true;
        } else if (record.pValue == nullptr) {
            record.ulValueLen = have->ulValueLen;
        } else if (record.ulValueLen < have->ulValueLen || shortened) {
            record.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            tooSmallSeen = true;
        } else {
            std::memcpy(record.pValue, valueOf(*have, now), have->ulValueLen);
            record.ulValueLen = have->ulValueLen;
        }
    }
    if (sensitiveSeen)
        return CKR_ATTRIBUTE_SENSITIVE;
    if (absentSeen)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    return tooSmallSeen ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

// ---- object search ----------------------------------------------------------------
// The whole result is worked out by C_FindObjectsInit, in ascending handle
// order, into the session's nfound and found, so that a saved operation state
// carries it; C_FindObjects hands it out from the end.

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    Session* s = nullptr;
    if (const CK_RV rv = enter(Site::C_FindObjectsInit, Guard::session, hSession, &s); rv != CKR_OK)
        return rv;
    if (ulCount != 0 && pTemplate == nullptr)
        return CKR_DATA_INVALID;
    Clock now;  // a search on the clock's value compares with the time of this call
    getutctime(now);
    OperationState& op = s->operation;
    op.nfound = 0;
    // Private objects are recorded too: C_FindObjects decides what the caller sees.
    for (CK_OBJECT_HANDLE h = 1; h <= maxobjects; ++h)
        if (matches(h, pTemplate, ulCount, now))
            op.found[op.nfound++] = static_cast<std::uint32_t>(h);
    return CKR_OK;
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                    CK_ULONG_PTR pulObjectCount)
{
    Session* s = nullptr;
    if (const CK_RV rv = enter(Site::C_FindObjects, Guard::session, hSession, &s); rv != CKR_OK)
        return rv;
    if (phObject == nullptr || pulObjectCount == nullptr)
        return CKR_DATA_INVALID;
    // A result the caller may not see when it is reached is dropped, not kept
    // for later; results beyond ulMaxObjectCount are not reached and stay.
    CK_ULONG count = 0;
    OperationState& op = s->operation;
    while (count < ulMaxObjectCount && op.nfound > 0) {
        const CK_OBJECT_HANDLE h = op.found[--op.nfound];
        if (isVisible(h))
            phObject[count++] = h;
    }
    *pulObjectCount = count;
    return CKR_OK;
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    Session* s = nullptr;
    if (const CK_RV rv = enter(Site::C_FindObjectsFinal, Guard::session, hSession, &s); rv != CKR_OK)
        return rv;
    s->operation.nfound = 0;
    return CKR_OK;
}
