// SPDX-License-Identifier: MIT
// The entry points of what the token refuses: initialising it, and the
// cryptographic operations it does not offer (it only digests).
#include "velmorvault/internal.hpp"

using namespace token;

namespace {

// Continues an operation the token can never start: with every bit of `bits`
// needed and only CKF_DIGEST ever set, the answer is always "not initialized".
CK_RV continuation(Site name, CK_SESSION_HANDLE hSession, CK_FLAGS bits,
                   const void* caller = __builtin_return_address(0))
{
    // enterOperation needs somewhere to put the session it finds; nothing here reads it.
    Session* s = nullptr;
    // A default argument is evaluated where the call is written, so `caller` is the return address
    // of the C_ function, which lies in the application. Taken in this body, it could be an
    // address inside the module.
    const CK_RV rv = enterOperation(name, hSession, bits, s, nullptr, caller);
    // Even if the entry check answered CKR_OK, the caller would still get a refusal, so no
    // operation here can seem to have succeeded.
    return rv != CKR_OK ? rv : CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace

// The only entry point here guarded by slot, as it is given a slot ID and no session handle. The
// PIN and the label are unnamed and never looked at.
CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR)
{
    return refuse(Site::C_InitToken, Guard::slot, slotID, CKR_TOKEN_WRITE_PROTECTED);
}

// Mechanism and key are not looked at: the code passed on is CKR_MECHANISM_INVALID whatever
// mechanism is asked for, a null pointer included.
CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return refuse(Site::C_EncryptInit, Guard::session, hSession, CKR_MECHANISM_INVALID);
}

// Neither the data nor the output length reaches continuation, so a query for the size with a null
// buffer is refused like any other call, and the length is left unwritten.
CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation(Site::C_Encrypt, hSession, CKF_ENCRYPT);
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation(Site::C_EncryptUpdate, hSession, CKF_ENCRYPT);
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation(Site::C_EncryptFinal, hSession, CKF_ENCRYPT);
}

// Answers as C_EncryptInit does. No CKF_DECRYPT is set here, which is why the decrypting calls
// below find no operation to continue.
CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return refuse(Site::C_DecryptInit, Guard::session, hSession, CKR_MECHANISM_INVALID);
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation(Site::C_Decrypt, hSession, CKF_DECRYPT);
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation(Site::C_DecryptUpdate, hSession, CKF_DECRYPT);
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation(Site::C_DecryptFinal, hSession, CKF_DECRYPT);
}

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return refuse(Site::C_SignInit, Guard::session, hSession, CKR_MECHANISM_INVALID);
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation(Site::C_Sign, hSession, CKF_SIGN);
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG)
{
    return continuation(Site::C_SignUpdate, hSession, CKF_SIGN);
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation(Site::C_SignFinal, hSession, CKF_SIGN);
}

// Unlike C_SignInit, this refuses the function as a whole, not the mechanism.
CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return refuse(Site::C_SignRecoverInit, Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation(Site::C_SignRecover, hSession, CKF_SIGN_RECOVER);
}

// Verification is refused as a function too, where signing is refused by its mechanism. An
// application that tells the two codes apart sees a difference, so keep them distinct.
CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return refuse(Site::C_VerifyInit, Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG)
{
    return continuation(Site::C_Verify, hSession, CKF_VERIFY);
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG)
{
    return continuation(Site::C_VerifyUpdate, hSession, CKF_VERIFY);
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG)
{
    return continuation(Site::C_VerifyFinal, hSession, CKF_VERIFY);
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return refuse(Site::C_VerifyRecoverInit, Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation(Site::C_VerifyRecover, hSession, CKF_VERIFY_RECOVER);
}

// Both bits are needed. A digest in progress supplies CKF_DIGEST, but CKF_ENCRYPT is still
// missing, so the call cannot go on with the digest alone.
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation(Site::C_DigestEncryptUpdate, hSession, CKF_DIGEST | CKF_ENCRYPT);
}

// As with C_DigestEncryptUpdate, a running digest meets only half of what is asked.
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation(Site::C_DecryptDigestUpdate, hSession, CKF_DECRYPT | CKF_DIGEST);
}

// Neither of these two bits is ever set, so a running digest makes no difference here.
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation(Site::C_SignEncryptUpdate, hSession, CKF_SIGN | CKF_ENCRYPT);
}

CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return continuation(Site::C_DecryptVerifyUpdate, hSession, CKF_DECRYPT | CKF_VERIFY);
}

// The handle pointer is not used, so the caller's variable keeps its value and must not be read as
// a key after the refusal.
CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
{
    return refuse(Site::C_GenerateKey, Guard::session, hSession, CKR_MECHANISM_INVALID);
}

// Both handle pointers are left unwritten, as in C_GenerateKey.
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                        CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR)
{
    return refuse(Site::C_GenerateKeyPair, Guard::session, hSession, CKR_MECHANISM_INVALID);
}

// The two key handles are not checked, so a bad handle gets the same code as a good one. The
// length is not written either.
CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                CK_ULONG_PTR)
{
    return refuse(Site::C_WrapKey, Guard::session, hSession, CKR_MECHANISM_INVALID);
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                  CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
{
    return refuse(Site::C_UnwrapKey, Guard::session, hSession, CKR_MECHANISM_INVALID);
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR)
{
    return refuse(Site::C_DeriveKey, Guard::session, hSession, CKR_MECHANISM_INVALID);
}

// A leftover of parallel sessions in PKCS #11, for which CKR_FUNCTION_NOT_PARALLEL is the
// standard's answer; C_CancelFunction is the other.
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession)
{
    return refuse(Site::C_GetFunctionStatus, Guard::session, hSession, CKR_FUNCTION_NOT_PARALLEL);
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession)
{
    return refuse(Site::C_CancelFunction, Guard::session, hSession, CKR_FUNCTION_NOT_PARALLEL);
}
