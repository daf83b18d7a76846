// SPDX-License-Identifier: MIT
// Message digesting over the operation state record, and random numbers.
#include "velmorvault/internal.hpp"

#include <cstdlib>

namespace {

using Context = decltype(OperationState::context);

// The two mechanisms; every digest function dispatches through this table.
struct Algorithm {
    CK_MECHANISM_TYPE type;
    CK_ULONG length;  // of the digest, in bytes
    void (*init)(Context& context);
    void (*update)(Context& context, const unsigned char* data, std::uint32_t len);
    void (*final)(Context& context, unsigned char* digest);  // writes exactly `length` bytes
};

constexpr Algorithm algorithms[] = {
    {CKM_MD5, 16, [](Context& c) { MD5Init(&c.md5); },
     [](Context& c, const unsigned char* data, std::uint32_t len) { MD5Update(&c.md5, data, len); },
     [](Context& c, unsigned char* digest) { MD5Final(digest, &c.md5); }},
    {CKM_SHA_1, 20, [](Context& c) { SHA1Init(&c.sha1); },
     [](Context& c, const unsigned char* data, std::uint32_t len) { SHA1Update(&c.sha1, data, len); },
     [](Context& c, unsigned char* digest) { SHA1Final(digest, &c.sha1); }},
};

// Compared as a CK_ULONG, so that a type with high bits set never matches.
constexpr const Algorithm* find(CK_MECHANISM_TYPE type)
{
    for (const Algorithm& a : algorithms)
        if (a.type == type)
            return &a;
    return nullptr;
}

// The primitives count a part in 32 bits; a longer part goes in whole-block
// pieces that they can take, never cut short.
void absorb(const Algorithm& a, Context& context, const unsigned char* data, CK_ULONG len)
{
    constexpr CK_ULONG piece = 0x80000000;
    for (; len > piece; data += piece, len -= piece)
        a.update(context, data, static_cast<std::uint32_t>(piece));
    a.update(context, data, static_cast<std::uint32_t>(len));
}

// The end of C_Digest and C_DigestFinal, from the mechanism test on. Nothing is
// taken in until the digest is sure to be written, so a length query or a short
// buffer leaves the operation as it was.
CK_RV complete(const unsigned char* last, CK_ULONG lastLen, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    const Algorithm* a = find(opstate.mechanism);
    if (a == nullptr)
        return CKR_MECHANISM_INVALID;
    return negotiate(pDigest, pulDigestLen, a->length, [&] {
        absorb(*a, opstate.context, last, lastLen);
        a->final(opstate.context, pDigest);
        opstate.flags &= ~digestbit;
    });
}

}  // namespace

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    if (const CK_RV rv = enter("C_DigestInit()", Guard::session, hSession); rv != CKR_OK)
        return rv;
    if (pMechanism == nullptr)
        return CKR_DATA_INVALID;
    const Algorithm* a = find(pMechanism->mechanism);
    if (a == nullptr)
        return CKR_MECHANISM_INVALID;
    a->init(opstate.context);
    opstate.mechanism = static_cast<std::uint32_t>(a->type);
    opstate.flags |= digestbit;
    return CKR_OK;
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen)
{
    if (const CK_RV rv = enterOperation("C_Digest()", hSession, digestbit); rv != CKR_OK)
        return rv;
    if (pData == nullptr)
        return CKR_DATA_INVALID;
    return complete(pData, ulDataLen, pDigest, pulDigestLen);
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    if (const CK_RV rv = enterOperation("C_DigestUpdate()", hSession, digestbit); rv != CKR_OK)
        return rv;
    if (pPart == nullptr)
        return CKR_DATA_INVALID;
    const Algorithm* a = find(opstate.mechanism);
    if (a == nullptr)
        return CKR_MECHANISM_INVALID;
    absorb(*a, opstate.context, pPart, ulPartLen);
    return CKR_OK;
}

CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE)
{
    return refuse("C_DigestKey()", Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    if (const CK_RV rv = enterOperation("C_DigestFinal()", hSession, digestbit); rv != CKR_OK)
        return rv;
    return complete(nullptr, 0, pDigest, pulDigestLen);
}

// The generator is the process's own srand/rand sequence, on purpose: the same
// seed gives the same bytes on every run. It is test data, not key material.
CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
{
    if (const CK_RV rv = enter("C_SeedRandom()", Guard::session, hSession); rv != CKR_OK)
        return rv;
    if (pSeed == nullptr)
        return CKR_DATA_INVALID;
    // A context of its own, so that seeding never disturbs a digest in progress.
    constexpr const Algorithm* sha1 = find(CKM_SHA_1);
    Context own;
    unsigned char digest[sha1->length];
    sha1->init(own);
    absorb(*sha1, own, pSeed, ulSeedLen);
    sha1->final(own, digest);
    std::srand(static_cast<unsigned>(digest[0]) << 24 | static_cast<unsigned>(digest[1]) << 16 |
               static_cast<unsigned>(digest[2]) << 8 | static_cast<unsigned>(digest[3]));
    return CKR_OK;
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen)
{
    if (const CK_RV rv = enter("C_GenerateRandom()", Guard::session, hSession); rv != CKR_OK)
        return rv;
    if (RandomData == nullptr)
        return CKR_DATA_INVALID;
    for (CK_ULONG i = 0; i < ulRandomLen; ++i)
        RandomData[i] = static_cast<CK_BYTE>(std::rand() & 0xFF);
    return CKR_OK;
}
