// SPDX-License-Identifier: MIT
// The 68 entry points in the order of the PKCS #11 2.10 function list, the one
// list from which both function tables and the front's names are made.
#pragma once

#include <cstddef>
#include <cstdint>

// clang-format off
#define VELMORVAULT_FUNCTIONS(X) \
    X(C_Initialize)              \
    X(C_Finalize)                \
    X(C_GetInfo)                 \
    X(C_GetFunctionList)         \
    X(C_GetSlotList)             \
    X(C_GetSlotInfo)             \
    X(C_GetTokenInfo)            \
    X(C_GetMechanismList)        \
    X(C_GetMechanismInfo)        \
    X(C_InitToken)               \
    X(C_InitPIN)                 \
    X(C_SetPIN)                  \
    X(C_OpenSession)             \
    X(C_CloseSession)            \
    X(C_CloseAllSessions)        \
    X(C_GetSessionInfo)          \
    X(C_GetOperationState)       \
    X(C_SetOperationState)       \
    X(C_Login)                   \
    X(C_Logout)                  \
    X(C_CreateObject)            \
    X(C_CopyObject)              \
    X(C_DestroyObject)           \
    X(C_GetObjectSize)           \
    X(C_GetAttributeValue)       \
    X(C_SetAttributeValue)       \
    X(C_FindObjectsInit)         \
    X(C_FindObjects)             \
    X(C_FindObjectsFinal)        \
    X(C_EncryptInit)             \
    X(C_Encrypt)                 \
    X(C_EncryptUpdate)           \
    X(C_EncryptFinal)            \
    X(C_DecryptInit)             \
    X(C_Decrypt)                 \
    X(C_DecryptUpdate)           \
    X(C_DecryptFinal)            \
    X(C_DigestInit)              \
    X(C_Digest)                  \
    X(C_DigestUpdate)            \
    X(C_DigestKey)               \
    X(C_DigestFinal)             \
    X(C_SignInit)                \
    X(C_Sign)                    \
    X(C_SignUpdate)              \
    X(C_SignFinal)               \
    X(C_SignRecoverInit)         \
    X(C_SignRecover)             \
    X(C_VerifyInit)              \
    X(C_Verify)                  \
    X(C_VerifyUpdate)            \
    X(C_VerifyFinal)             \
    X(C_VerifyRecoverInit)       \
    X(C_VerifyRecover)           \
    X(C_DigestEncryptUpdate)     \
    X(C_DecryptDigestUpdate)     \
    X(C_SignEncryptUpdate)       \
    X(C_DecryptVerifyUpdate)     \
    X(C_GenerateKey)             \
    X(C_GenerateKeyPair)         \
    X(C_WrapKey)                 \
    X(C_UnwrapKey)               \
    X(C_DeriveKey)               \
    X(C_SeedRandom)              \
    X(C_GenerateRandom)          \
    X(C_GetFunctionStatus)       \
    X(C_CancelFunction)          \
    X(C_WaitForSlotEvent)
// clang-format on

// A function table's slot for `name`: in a designated initialiser, a slot out
// of order is an error and a missing one a warning, so the compiler checks the table.
// NOLINTNEXTLINE(bugprone-macro-parentheses): a designator cannot be parenthesised
#define VELMORVAULT_SLOT(name) .name = name,

// Every entry point by its slot in the function list, then "*" (every call of
// every site, for the fault schedule). The slot is the site's index.
enum class Site : std::uint8_t {
#define VELMORVAULT_SITE(name) name,
    VELMORVAULT_FUNCTIONS(VELMORVAULT_SITE)
#undef VELMORVAULT_SITE
    any,  // "*"
};
constexpr std::size_t nsites = static_cast<std::size_t>(Site::any) + 1;

// The names that every call's trace line gives: "C_DigestUpdate", or "*" for Site::any.
// Each unit's own copy (not inline): MinGW's linker takes an inline table in a
// program and in the LTO objects linked into it for two definitions.
constexpr const char* sitenames[nsites] = {
#define VELMORVAULT_SITE_NAME(name) #name,
    VELMORVAULT_FUNCTIONS(VELMORVAULT_SITE_NAME)
#undef VELMORVAULT_SITE_NAME
    "*",
};
constexpr const char* siteName(Site site)
{
    return sitenames[static_cast<std::size_t>(site)];
}
