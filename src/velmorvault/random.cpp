// SPDX-License-Identifier: MIT
// Random numbers: the process's own srand/rand sequence, on purpose: the same
// seed gives the same bytes on every run. It is test data, not key material.
#include "velmorvault/internal.hpp"

#include <cstdlib>

using namespace token;

CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
{
    if (const CK_RV rv = enter(Site::C_SeedRandom, Guard::session, hSession); rv != CKR_OK)
        return rv;
    if (pSeed == nullptr)
        return CKR_DATA_INVALID;
    // A context of its own, so that seeding never disturbs a digest in progress.
    unsigned char digest[20];
    sha1Of(pSeed, ulSeedLen, digest);
    std::srand(static_cast<unsigned>(digest[0]) << 24 | static_cast<unsigned>(digest[1]) << 16 |
               static_cast<unsigned>(digest[2]) << 8 | static_cast<unsigned>(digest[3]));
    return CKR_OK;
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen)
{
    if (const CK_RV rv = enter(Site::C_GenerateRandom, Guard::session, hSession); rv != CKR_OK)
        return rv;
    if (RandomData == nullptr)
        return CKR_DATA_INVALID;
    for (CK_ULONG i = 0; i < ulRandomLen; ++i)
        RandomData[i] = static_cast<CK_BYTE>(std::rand() & 0xFF);
    return CKR_OK;
}
