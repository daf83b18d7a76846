// SPDX-License-Identifier: MIT
// Message digesting over the session's operation state record.
#include "velmorvault/internal.hpp"

using namespace token;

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
CK_RV complete(OperationState& op, const unsigned char* last, CK_ULONG lastLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen, bool shortened)
{
    const Algorithm* a = find(op.mechanism);
    if (a == nullptr)
        return CKR_MECHANISM_INVALID;
    return negotiate(pDigest, pulDigestLen, a->length, shortened, [&] {
        absorb(*a, op.context, last, lastLen);
        a->final(op.context, pDigest);
        op.flags &= ~digestbit;
    });
}

}  // namespace

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    Session* s = nullptr;
    if (const CK_RV rv = enter(Site::C_DigestInit, Guard::session, hSession, &s); rv != CKR_OK)
        return rv;
    if (pMechanism == nullptr)
        return CKR_DATA_INVALID;
    const Algorithm* a = find(pMechanism->mechanism);
    if (a == nullptr)
        return CKR_MECHANISM_INVALID;
    OperationState& op = s->operation;
    a->init(op.context);
    op.mechanism = static_cast<std::uint32_t>(a->type);
    op.flags |= digestbit;
    return CKR_OK;
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen)
{
    Session* s = nullptr;
    bool shortened = false;
    if (const CK_RV rv = enterOperation(Site::C_Digest, hSession, digestbit, s, pDigest ? &shortened : nullptr);
        rv != CKR_OK)
        return rv;
    if (pData == nullptr)
        return CKR_DATA_INVALID;
    return complete(s->operation, pData, ulDataLen, pDigest, pulDigestLen, shortened);
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    Session* s = nullptr;
    if (const CK_RV rv = enterOperation(Site::C_DigestUpdate, hSession, digestbit, s); rv != CKR_OK)
        return rv;
    if (pPart == nullptr)
        return CKR_DATA_INVALID;
    OperationState& op = s->operation;
    const Algorithm* a = find(op.mechanism);
    if (a == nullptr)
        return CKR_MECHANISM_INVALID;
    absorb(*a, op.context, pPart, ulPartLen);
    return CKR_OK;
}

CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE)
{
    return refuse(Site::C_DigestKey, Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    Session* s = nullptr;
    bool shortened = false;
    if (const CK_RV rv = enterOperation(Site::C_DigestFinal, hSession, digestbit, s, pDigest ? &shortened : nullptr);
        rv != CKR_OK)
        return rv;
    return complete(s->operation, nullptr, 0, pDigest, pulDigestLen, shortened);
}

void token::sha1Of(const unsigned char* data, CK_ULONG len, unsigned char (&digest)[20])
{
    constexpr const Algorithm* sha1 = find(CKM_SHA_1);
    static_assert(sha1->length == sizeof digest);
    Context own;
    sha1->init(own);
    absorb(*sha1, own, data, len);
    sha1->final(own, digest);
}
