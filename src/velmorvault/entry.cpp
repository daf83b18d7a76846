// SPDX-License-Identifier: MIT
// The door into the module: function list, lifecycle, trace, entry guard, and
// the entry points the token refuses.
#include "velmorvault/internal.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

int initialized = 0;

namespace {

// Bumped by every successful C_Finalize; a blocked C_WaitForSlotEvent watches
// it from another thread, so it is the one atomic variable of the module.
std::atomic<std::uint32_t> finalizations{0};

void debug(const char* text)
{
    if (std::getenv("DEBUG") != nullptr)
        std::printf("VelmorVault: %s\n", text);
}

}  // namespace

CK_RV enter(const char* name, Guard g, CK_ULONG id)
{
    debug(name);
    switch (g) {
    case Guard::none:
        return CKR_OK;
    case Guard::inverted:
        return initialized ? CKR_CRYPTOKI_ALREADY_INITIALIZED : CKR_OK;
    case Guard::library:
        return initialized ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
    case Guard::slot:
        if (!initialized)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        return id == slotid ? CKR_OK : CKR_SLOT_ID_INVALID;
    case Guard::session:
        if (!initialized)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        // The open test comes first: a wrong handle with no session is "closed".
        if (!session)
            return CKR_SESSION_CLOSED;
        return id == sessionhandle ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
    }
    return CKR_GENERAL_ERROR;  // not reached: the switch covers every class
}

CK_RV enterOperation(const char* name, CK_SESSION_HANDLE hSession, CK_FLAGS bits)
{
    const CK_RV rv = enter(name, Guard::session, hSession);
    if (rv != CKR_OK)
        return rv;
    return operationActive(bits) ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
}

CK_RV refuse(const char* name, Guard g, CK_ULONG id, CK_RV answer)
{
    const CK_RV rv = enter(name, g, id);
    return rv != CKR_OK ? rv : answer;
}

CK_RV negotiate(const void* buffer, CK_ULONG* pulLen, CK_ULONG needed)
{
    const CK_ULONG have = *pulLen;
    *pulLen = needed;
    return buffer != nullptr && have < needed ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

namespace {

// Continues an operation the token can never start: with every bit of `bits`
// needed and only CKF_DIGEST ever set, the answer is always "not initialized".
CK_RV continuation(const char* name, CK_SESSION_HANDLE hSession, CK_FLAGS bits)
{
    const CK_RV rv = enterOperation(name, hSession, bits);
    return rv != CKR_OK ? rv : CKR_FUNCTION_NOT_SUPPORTED;
}

// clang-format off
constexpr CK_FUNCTION_LIST ftable = {
    .version = {2, 10},
    .C_Initialize = C_Initialize,
    .C_Finalize = C_Finalize,
    .C_GetInfo = C_GetInfo,
    .C_GetFunctionList = C_GetFunctionList,
    .C_GetSlotList = C_GetSlotList,
    .C_GetSlotInfo = C_GetSlotInfo,
    .C_GetTokenInfo = C_GetTokenInfo,
    .C_GetMechanismList = C_GetMechanismList,
    .C_GetMechanismInfo = C_GetMechanismInfo,
    .C_InitToken = C_InitToken,
    .C_InitPIN = C_InitPIN,
    .C_SetPIN = C_SetPIN,
    .C_OpenSession = C_OpenSession,
    .C_CloseSession = C_CloseSession,
    .C_CloseAllSessions = C_CloseAllSessions,
    .C_GetSessionInfo = C_GetSessionInfo,
    .C_GetOperationState = C_GetOperationState,
    .C_SetOperationState = C_SetOperationState,
    .C_Login = C_Login,
    .C_Logout = C_Logout,
    .C_CreateObject = C_CreateObject,
    .C_CopyObject = C_CopyObject,
    .C_DestroyObject = C_DestroyObject,
    .C_GetObjectSize = C_GetObjectSize,
    .C_GetAttributeValue = C_GetAttributeValue,
    .C_SetAttributeValue = C_SetAttributeValue,
    .C_FindObjectsInit = C_FindObjectsInit,
    .C_FindObjects = C_FindObjects,
    .C_FindObjectsFinal = C_FindObjectsFinal,
    .C_EncryptInit = C_EncryptInit,
    .C_Encrypt = C_Encrypt,
    .C_EncryptUpdate = C_EncryptUpdate,
    .C_EncryptFinal = C_EncryptFinal,
    .C_DecryptInit = C_DecryptInit,
    .C_Decrypt = C_Decrypt,
    .C_DecryptUpdate = C_DecryptUpdate,
    .C_DecryptFinal = C_DecryptFinal,
    .C_DigestInit = C_DigestInit,
    .C_Digest = C_Digest,
    .C_DigestUpdate = C_DigestUpdate,
    .C_DigestKey = C_DigestKey,
    .C_DigestFinal = C_DigestFinal,
    .C_SignInit = C_SignInit,
    .C_Sign = C_Sign,
    .C_SignUpdate = C_SignUpdate,
    .C_SignFinal = C_SignFinal,
    .C_SignRecoverInit = C_SignRecoverInit,
    .C_SignRecover = C_SignRecover,
    .C_VerifyInit = C_VerifyInit,
    .C_Verify = C_Verify,
    .C_VerifyUpdate = C_VerifyUpdate,
    .C_VerifyFinal = C_VerifyFinal,
    .C_VerifyRecoverInit = C_VerifyRecoverInit,
    .C_VerifyRecover = C_VerifyRecover,
    .C_DigestEncryptUpdate = C_DigestEncryptUpdate,
    .C_DecryptDigestUpdate = C_DecryptDigestUpdate,
    .C_SignEncryptUpdate = C_SignEncryptUpdate,
    .C_DecryptVerifyUpdate = C_DecryptVerifyUpdate,
    .C_GenerateKey = C_GenerateKey,
    .C_GenerateKeyPair = C_GenerateKeyPair,
    .C_WrapKey = C_WrapKey,
    .C_UnwrapKey = C_UnwrapKey,
    .C_DeriveKey = C_DeriveKey,
    .C_SeedRandom = C_SeedRandom,
    .C_GenerateRandom = C_GenerateRandom,
    .C_GetFunctionStatus = C_GetFunctionStatus,
    .C_CancelFunction = C_CancelFunction,
    .C_WaitForSlotEvent = C_WaitForSlotEvent,
};
// clang-format on

}  // namespace

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    (void)enter("C_GetFunctionList()", Guard::none);
    if (ppFunctionList == nullptr)
        return CKR_DATA_INVALID;
    // The list is constant; the standard's pointer type just lacks the const.
    *ppFunctionList = const_cast<CK_FUNCTION_LIST_PTR>(&ftable);
    return CKR_OK;
}

CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    if (const CK_RV rv = enter("C_Initialize()", Guard::inverted); rv != CKR_OK)
        return rv;
    if (pInitArgs != nullptr) {
        const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
        if (args->pReserved != nullptr)
            return CKR_ARGUMENTS_BAD;
        // A partial set of mutex functions is not refused: only the full set
        // or the OS-locking flag asks for locking, which the module cannot do.
        if (args->CreateMutex && args->DestroyMutex && args->LockMutex && args->UnlockMutex)
            return CKR_CANT_LOCK;
        if (args->flags & CKF_OS_LOCKING_OK)
            return CKR_CANT_LOCK;
    }
    closeSession();
    loadPinSettings();
    initialized = 1;
    return CKR_OK;
}

CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    if (const CK_RV rv = enter("C_Finalize()", Guard::library); rv != CKR_OK)
        return rv;
    if (pReserved != nullptr)
        return CKR_ARGUMENTS_BAD;
    initialized = 0;
    finalizations.fetch_add(1);
    return CKR_OK;
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR, CK_VOID_PTR)
{
    (void)enter("C_WaitForSlotEvent()", Guard::none);
    if (flags & CKF_DONT_BLOCK)
        return CKR_NO_EVENT;
    // The slot never has an event. The wait ends only when the library is
    // finalized under it, as a wait that C_Finalize interrupts must.
    const std::uint32_t start = finalizations.load();
    const timespec pause = {0, 20'000'000};
    while (finalizations.load() == start)
        nanosleep(&pause, nullptr);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR)
{
    return refuse("C_InitToken()", Guard::slot, slotID, CKR_TOKEN_WRITE_PROTECTED);
}

CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return refuse("C_EncryptInit()", Guard::session, hSession, CKR_MECHANISM_INVALID);
}

CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation("C_Encrypt()", hSession, CKF_ENCRYPT);
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation("C_EncryptUpdate()", hSession, CKF_ENCRYPT);
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation("C_EncryptFinal()", hSession, CKF_ENCRYPT);
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return refuse("C_DecryptInit()", Guard::session, hSession, CKR_MECHANISM_INVALID);
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation("C_Decrypt()", hSession, CKF_DECRYPT);
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation("C_DecryptUpdate()", hSession, CKF_DECRYPT);
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation("C_DecryptFinal()", hSession, CKF_DECRYPT);
}

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return refuse("C_SignInit()", Guard::session, hSession, CKR_MECHANISM_INVALID);
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation("C_Sign()", hSession, CKF_SIGN);
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG)
{
    return continuation("C_SignUpdate()", hSession, CKF_SIGN);
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation("C_SignFinal()", hSession, CKF_SIGN);
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return refuse("C_SignRecoverInit()", Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation("C_SignRecover()", hSession, CKF_SIGN_RECOVER);
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return refuse("C_VerifyInit()", Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG)
{
    return continuation("C_Verify()", hSession, CKF_VERIFY);
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG)
{
    return continuation("C_VerifyUpdate()", hSession, CKF_VERIFY);
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG)
{
    return continuation("C_VerifyFinal()", hSession, CKF_VERIFY);
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return refuse("C_VerifyRecoverInit()", Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation("C_VerifyRecover()", hSession, CKF_VERIFY_RECOVER);
}

CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation("C_DigestEncryptUpdate()", hSession, CKF_DIGEST | CKF_ENCRYPT);
}

CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation("C_DecryptDigestUpdate()", hSession, CKF_DECRYPT | CKF_DIGEST);
}

CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation("C_SignEncryptUpdate()", hSession, CKF_SIGN | CKF_ENCRYPT);
}

CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation("C_DecryptVerifyUpdate()", hSession, CKF_DECRYPT | CKF_VERIFY);
}

CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
{
    return refuse("C_GenerateKey()", Guard::session, hSession, CKR_MECHANISM_INVALID);
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                        CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR)
{
    return refuse("C_GenerateKeyPair()", Guard::session, hSession, CKR_MECHANISM_INVALID);
}

CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                CK_ULONG_PTR)
{
    return refuse("C_WrapKey()", Guard::session, hSession, CKR_MECHANISM_INVALID);
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                  CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
{
    return refuse("C_UnwrapKey()", Guard::session, hSession, CKR_MECHANISM_INVALID);
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR)
{
    return refuse("C_DeriveKey()", Guard::session, hSession, CKR_MECHANISM_INVALID);
}

CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession)
{
    return refuse("C_GetFunctionStatus()", Guard::session, hSession, CKR_FUNCTION_NOT_PARALLEL);
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession)
{
    return refuse("C_CancelFunction()", Guard::session, hSession, CKR_FUNCTION_NOT_PARALLEL);
}
