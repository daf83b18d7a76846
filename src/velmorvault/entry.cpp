// SPDX-License-Identifier: MIT
// The door into the module: function list, lifecycle, and the entry points
// the token refuses.
#include "velmorvault/internal.hpp"
#include "velmorvault/platform.hpp"

#include <atomic>

std::atomic<int> initialized{0};

namespace {

// Bumped by every successful C_Finalize; a blocked C_WaitForSlotEvent watches
// it, and `initialized`, from another thread: the module's two atomic variables.
std::atomic<std::uint32_t> finalizations{0};

}  // namespace

CK_RV readInitArgs(const void* pInitArgs, Locking& locking)
{
    locking = Locking::none;
    if (pInitArgs == nullptr)
        return CKR_OK;
    const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
    if (args->pReserved != nullptr)
        return CKR_ARGUMENTS_BAD;
    const int callbacks = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                          (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    const bool os = (args->flags & CKF_OS_LOCKING_OK) != 0;
    if (callbacks == 4)
        locking = os ? Locking::both : Locking::callbacks;
    else if (callbacks != 0)
        locking = os ? Locking::partialos : Locking::partial;
    else if (os)
        locking = Locking::os;
    return CKR_OK;
}

void initialize()
{
    closeSession();
    loadPinSettings();
    initialized = 1;
}

void forgetInitialization()
{
    initialized = 0;
}

namespace {

// Continues an operation the token can never start: with every bit of `bits`
// needed and only CKF_DIGEST ever set, the answer is always "not initialized".
CK_RV continuation(const char* name, CK_SESSION_HANDLE hSession, CK_FLAGS bits)
{
    const CK_RV rv = enterOperation(name, hSession, bits);
    return rv != CKR_OK ? rv : CKR_FUNCTION_NOT_SUPPORTED;
}

constexpr CK_FUNCTION_LIST ftable = {
    .version = {2, 10},
    VELMORVAULT_FUNCTIONS(VELMORVAULT_SLOT)
};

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
    Locking locking;
    if (const CK_RV rv = readInitArgs(pInitArgs, locking); rv != CKR_OK)
        return rv;
    // A partial set of mutex functions is not refused: only the full set or
    // the OS-locking flag asks for locking, which the module cannot do.
    if (locking != Locking::none && locking != Locking::partial)
        return CKR_CANT_LOCK;
    initialize();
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
    // finalized under it, as a wait that C_Finalize interrupts must; while it
    // is not initialised nothing could end it, so it ends at once. The count
    // is read before the flag (C_Finalize clears the flag, then counts), so a
    // C_Finalize between the two reads is seen.
    const std::uint32_t start = finalizations.load();
    if (!initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    while (finalizations.load() == start)
        pauseBriefly();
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
