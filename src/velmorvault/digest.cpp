// SPDX-License-Identifier: MIT
// Message digesting over the operation state record, and random numbers.
#include "velmorvault/internal.hpp"

// Digesting and random numbers come with their own change; until then they refuse.
CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR)
{
    return refuse("C_DigestInit()", Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return refuse("C_Digest()", Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG)
{
    return refuse("C_DigestUpdate()", Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE)
{
    return refuse("C_DigestKey()", Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return refuse("C_DigestFinal()", Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG)
{
    return refuse("C_SeedRandom()", Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG)
{
    return refuse("C_GenerateRandom()", Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}
