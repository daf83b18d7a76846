// SPDX-License-Identifier: MIT
// The front's door: its function list, C_Initialize and C_Finalize with the
// locks and the fork handlers, and every other entry point as one call of the
// token's, holding the locks that the lock map (front.hpp) gives it.
#include "front/front.hpp"

#ifndef _WIN32
#include <pthread.h>
#endif

using namespace token;

namespace {

// Being constexpr, the table is filled at compile time, so C_GetFunctionList can hand it out
// before C_Initialize has run. It is shared by every caller in the process and is meant to be read
// only.
constexpr CK_FUNCTION_LIST ftable = {
    .version = {2, 10},
    VELMORVAULT_FUNCTIONS(VELMORVAULT_SLOT)
};

// Lifecycle calls hold the table's lock; they take each session's lock in
// turn (removeSessions), so that no call is then at work in any session.
template <class Inner, class Body>
CK_RV byTableAlone(Inner inner, Body body) EXCLUDES(tablelock)
{
    // Held is filled by take and read by give, so one object must serve both calls.
    Held held = {};
    // When take fails, the body does not run and give is not called, as there is nothing to
    // release. The inner function is used here only as an identity for lockFailed, cast to a plain
    // function pointer so that one type fits every signature; byTableAlone itself never calls it.
    if (CK_RV refused = CKR_OK; !take(tablelock, held, refused))
        return finished(lockFailed(reinterpret_cast<void (*)()>(inner), refused));
    // The result is kept so that the lock is given back before finished sees it. No scope guard
    // releases the lock, so a body has to leave by returning; its early returns end only the
    // lambda and still reach give.
    const CK_RV rv = body();
    give(tablelock, held);
    return finished(rv);
}

#ifdef _WIN32
// The empty version lets C_Initialize call handleFork on every platform without a conditional of
// its own.
void handleFork() {}  // Windows has no fork
#else
// Handlers registered with pthread_atfork take no arguments, so what beforeFork took is passed to
// inParent through this array.
Held forkheld[forklocks] = {};

// Runs in the forking thread just before the fork. Holding the locks across it means no other
// thread is halfway through a change they guard when memory is copied for the child.
void beforeFork()
{
    // Cleared on every fork, since the next step may take nothing: inParent would otherwise hand
    // releaseAfterFork the entries of an earlier fork.
    for (Held& h : forkheld)
        h = {nullptr, nullptr, nullptr, nullptr};
    // Before C_Initialize and after C_Finalize no lock is taken and the array stays empty. The
    // result is dropped because a fork handler returns void and has no way to stop the fork.
    if (initialized)
        (void)holdForFork(forkheld);
}

// Runs in the parent once the fork is done, whether or not beforeFork took anything; the cleared
// entries are what tell the two cases apart.
void inParent()
{
    releaseAfterFork(forkheld);
}

// A forked child starts uninitialised, with no sessions and locks of its own:
// it calls C_Initialize itself. The parent's state is left as it was.
void inChild()
{
    // Only the forking thread exists in the child, so a lock copied while held by another thread
    // would never be released. The locks are therefore replaced, not released, and that comes
    // before the other steps.
    freshLocks();
    // Fork copies memory, so random state kept in it would be the same in parent and child until
    // it is renewed here.
    freshRandom();
    // Nothing in this handler takes tablelock: no other thread exists in the child that could be
    // using the table.
    removeSessionsWithoutTable();
    // Comes last, so the child counts as uninitialised only when its locks, random state and
    // sessions have been dealt with.
    forgetInitialization();
}

// Read and written only in handleFork, which C_Initialize calls holding tablelock. C_Finalize
// leaves it set, because pthread_atfork has no counterpart that unregisters. A forked child
// inherits both the handlers and this flag, so its own C_Initialize does not register them again.
bool forkhandled = false;

// Registered once, at the first C_Initialize.
void handleFork()
{
    // A second registration would run beforeFork twice for one fork, the second run clearing the
    // record of the locks taken by the first. The flag is set only on success, so after a failure
    // the next C_Initialize tries again; C_Initialize itself is not told.
    if (!forkhandled)
        forkhandled = pthread_atfork(beforeFork, inParent, inChild) == 0;
}
#endif

}  // namespace

// Takes no lock and does not ask whether the token is initialised, since an application needs this
// table to find C_Initialize in the first place.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    // The return address must be read in the entry point itself: in a separate helper function it
    // would name this library and not the application's code. Each entry point below does the same
    // before anything else.
    noteCaller(__builtin_return_address(0));
    const CK_RV rv = inner_C_GetFunctionList(ppFunctionList);
    // On success the front's own table replaces whatever the inner call stored, so the application
    // gets the front's list. The pointer is written only after CKR_OK, which leaves it to the
    // inner call to refuse a null ppFunctionList.
    if (rv == CKR_OK)
        *ppFunctionList = const_cast<CK_FUNCTION_LIST_PTR>(&ftable);
    return rv;
}

// The locks are of the OS's kind until the arguments choose the application's
// mutexes, which every lock then takes from the next call on; each lock's kind
// is changed holding it, so that no call holds one of the old kind.
CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    noteCaller(__builtin_return_address(0));
    // inner_C_Initialize is passed only to identify the function if the lock is refused. The body
    // does the work from the steps below and does not call it, unlike C_Finalize, which does call
    // its inner function.
    return byTableAlone(inner_C_Initialize, [&]() REQUIRES(tablelock) {
        // The steps that can refuse all come first, each returning its own code. Sessions and
        // locks in use are touched only once none of them can fail any more.
        if (const CK_RV r = enter(Site::C_Initialize, Guard::inverted); r != CKR_OK)
            return r;
        Locking locking;
        if (const CK_RV r = readInitArgs(pInitArgs, locking); r != CKR_OK)
            return r;
        // Holds the new mutexes until their fate is known: adopted at the end, or destroyed if the
        // settings are refused. When prepareLocks itself fails nothing is destroyed here, so it
        // must leave nothing behind.
        AppMutexes made;
        if (const CK_RV r = prepareLocks(locking, pInitArgs, made); r != CKR_OK)
            return r;
        if (const CK_RV r = readInitSettings(); r != CKR_OK) {
            // This is the one refusal that comes after the mutexes were made, so it alone has to
            // undo them.
            destroyLocks(made);
            return r;
        }
        // Registered before initialize, so that the handlers are in place by the time the token
        // counts as initialised.
        handleFork();
        // Clears the session table before the token is marked initialised, so the new lifetime
        // starts without sessions from before.
        removeSessions();
        initialize();
        // Comes last, so that the steps above still run under the locks as they were. tablelock is
        // itself held at this point, and byTableAlone will release it with the Held filled before
        // the change, so that record must be enough to release the lock as it was taken.
        adoptLocks(made);
        return CKR_OK;
    });
}

CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    noteCaller(__builtin_return_address(0));
    // Declared outside the lambda because they are needed after byTableAlone has released
    // tablelock.
    AppMutexes dropped;
    bool drop = false;
    const CK_RV rv = byTableAlone(inner_C_Finalize, [&]() REQUIRES(tablelock) {
        // The inner call decides first. If it refuses, the sessions and the locks stay as they are
        // and drop stays false.
        const CK_RV r = inner_C_Finalize(pReserved);
        if (r == CKR_OK) {
            // Must come before dropLocks, since removing sessions takes each session's lock in
            // turn.
            removeSessions();
            drop = dropLocks(dropped);
        }
        return r;
    });
    // A mutex must not be destroyed while it is held, and tablelock may be among those dropped.
    // Destruction therefore waits until byTableAlone has given it back.
    if (drop)
        destroyLocks(dropped);
    return rv;
}

// No lock: the wait must not stop other threads, and it reads nothing they write.
CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    noteCaller(__builtin_return_address(0));
    // The result still goes through finished, as byTableAlone's results do, although there is no
    // lock to give back.
    return finished(inner_C_WaitForSlotEvent(flags, pSlot, pReserved));
}

// Opening and closing change the table: closing waits for a call at work in
// that session, and closing the last one ends the login.
CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession)
{
    noteCaller(__builtin_return_address(0));
    // tablelock is taken first and on its own because the next handle, and so the session lock to
    // take, is settled only while no other thread can open or close a session.
    return byTableAlone(inner_C_OpenSession, [&]() REQUIRES(tablelock) {
        // The new session's record is made holding its lock, the next handle's.
        Lock* const order[] = {sessionLock(nextHandle()), &loginlock};
        // Takes just the two further locks, as tablelock is already held. The order is then table,
        // session, login, the same as in C_CloseSession.
        return locked(inner_C_OpenSession, order,
                      [&] { return inner_C_OpenSession(slotID, flags, pApplication, Notify, phSession); });
    });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    noteCaller(__builtin_return_address(0));
    // The handle is known from the caller, so all three locks can be listed at once. Keep this
    // order in step with C_OpenSession: two calls taking the same locks in opposite orders could
    // each wait for the other for ever. For a handle outside the table sessionLock gives nullptr,
    // so the array can carry a null entry.
    Lock* const order[] = {&tablelock, sessionLock(hSession), &loginlock};
    return holding(inner_C_CloseSession, order, [&] { return inner_C_CloseSession(hSession); });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    noteCaller(__builtin_return_address(0));
    // Which sessions are open is known only under tablelock, so no session lock is listed here, in
    // contrast to C_CloseSession.
    return byTableAlone(inner_C_CloseAllSessions, [&] { return inner_C_CloseAllSessions(slotID); });
}

// ---- the rest: one call of the token's each ------------------------------------------
// What never changes, or what the token keeps in atomics (the counts, the tries),
// is read without a lock; a session's work holds that session's lock.

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    noteCaller(__builtin_return_address(0));
    // The function and its arguments are passed separately, so the helper makes the call; the
    // arguments must follow the inner function's own order.
    return unlocked(inner_C_GetTokenInfo, slotID, pInfo);
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    noteCaller(__builtin_return_address(0));
    return unlocked(inner_C_GetInfo, pInfo);
}

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    noteCaller(__builtin_return_address(0));
    return unlocked(inner_C_GetSlotList, tokenPresent, pSlotList, pulCount);
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    noteCaller(__builtin_return_address(0));
    return unlocked(inner_C_GetSlotInfo, slotID, pInfo);
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount)
{
    noteCaller(__builtin_return_address(0));
    return unlocked(inner_C_GetMechanismList, slotID, pMechanismList, pulCount);
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    noteCaller(__builtin_return_address(0));
    return unlocked(inner_C_GetMechanismInfo, slotID, type, pInfo);
}

CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel)
{
    noteCaller(__builtin_return_address(0));
    return unlocked(inner_C_InitToken, slotID, pPin, ulPinLen, pLabel);
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    noteCaller(__builtin_return_address(0));
    // The first argument names a lock to hold besides the session's, and nullptr means the
    // session's alone. hSession both selects the lock and leads the inner call's arguments.
    return bySession(nullptr, inner_C_InitPIN, hSession, pPin, ulPinLen);
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
               CK_ULONG ulNewLen)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_SetPIN, hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    noteCaller(__builtin_return_address(0));
    // Even a plain query takes the session's lock, so it waits while another thread's call is at
    // work in the same session.
    return bySession(nullptr, inner_C_GetSessionInfo, hSession, pInfo);
}

CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG_PTR pulOperationStateLen)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_GetOperationState, hSession, pOperationState, pulOperationStateLen);
}

CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen,
                          CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_SetOperationState, hSession, pOperationState, ulOperationStateLen, hEncryptionKey,
                     hAuthenticationKey);
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    noteCaller(__builtin_return_address(0));
    // The login belongs to the token and not to one session, so the session's lock alone would not
    // keep out a login or logout made through another session. Session before login is also the
    // order used when opening and closing.
    return bySession(&loginlock, inner_C_Login, hSession, userType, pPin, ulPinLen);
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    noteCaller(__builtin_return_address(0));
    // Changes the same shared login state as C_Login and so needs the same pair of locks.
    return bySession(&loginlock, inner_C_Logout, hSession);
}

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_CreateObject, hSession, pTemplate, ulCount, phObject);
}

CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                   CK_OBJECT_HANDLE_PTR phNewObject)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_CopyObject, hSession, hObject, pTemplate, ulCount, phNewObject);
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_DestroyObject, hSession, hObject);
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_GetObjectSize, hSession, hObject, pulSize);
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount)
{
    noteCaller(__builtin_return_address(0));
    // pTemplate is output as well as input: values and lengths are written into the caller's
    // entries, and this happens while the session's lock is held.
    return bySession(nullptr, inner_C_GetAttributeValue, hSession, hObject, pTemplate, ulCount);
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_SetAttributeValue, hSession, hObject, pTemplate, ulCount);
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    noteCaller(__builtin_return_address(0));
    // The search lives in the session between calls, but the lock is held for one call at a time.
    // Threads sharing a session can therefore interleave their calls between this one and
    // C_FindObjectsFinal, and have to coordinate that themselves.
    return bySession(nullptr, inner_C_FindObjectsInit, hSession, pTemplate, ulCount);
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                    CK_ULONG_PTR pulObjectCount)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_FindObjects, hSession, phObject, ulMaxObjectCount, pulObjectCount);
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_FindObjectsFinal, hSession);
}

CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    noteCaller(__builtin_return_address(0));
    // As with a search, the operation started here stays with the session after its lock is
    // released, and the later update and final calls each take the lock anew.
    return bySession(nullptr, inner_C_EncryptInit, hSession, pMechanism, hKey);
}

CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                CK_ULONG_PTR pulEncryptedDataLen)
{
    noteCaller(__builtin_return_address(0));
    // Buffer and length pointers go through unexamined. A caller that asks for the size with a
    // null pEncryptedData and then calls again with a buffer makes two separate calls, with the
    // session's lock free in between.
    return bySession(nullptr, inner_C_Encrypt, hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG_PTR pulEncryptedPartLen)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_EncryptUpdate, hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_EncryptFinal, hSession, pLastEncryptedPart, pulLastEncryptedPartLen);
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_DecryptInit, hSession, pMechanism, hKey);
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                CK_ULONG_PTR pulDataLen)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_Decrypt, hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                      CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_DecryptUpdate, hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_DecryptFinal, hSession, pLastPart, pulLastPartLen);
}

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_DigestInit, hSession, pMechanism);
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_Digest, hSession, pData, ulDataLen, pDigest, pulDigestLen);
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_DigestUpdate, hSession, pPart, ulPartLen);
}

CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey)
{
    noteCaller(__builtin_return_address(0));
    // Only the key's handle crosses the front; finding the key and reading its value is left to
    // the inner call.
    return bySession(nullptr, inner_C_DigestKey, hSession, hKey);
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_DigestFinal, hSession, pDigest, pulDigestLen);
}

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_SignInit, hSession, pMechanism, hKey);
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_Sign, hSession, pData, ulDataLen, pSignature, pulSignatureLen);
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_SignUpdate, hSession, pPart, ulPartLen);
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_SignFinal, hSession, pSignature, pulSignatureLen);
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_SignRecoverInit, hSession, pMechanism, hKey);
}

CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                    CK_ULONG_PTR pulSignatureLen)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_SignRecover, hSession, pData, ulDataLen, pSignature, pulSignatureLen);
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_VerifyInit, hSession, pMechanism, hKey);
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG ulSignatureLen)
{
    noteCaller(__builtin_return_address(0));
    // The signature is input here, so its length is passed by value, where C_Sign takes a pointer
    // in order to report the length it wrote.
    return bySession(nullptr, inner_C_Verify, hSession, pData, ulDataLen, pSignature, ulSignatureLen);
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_VerifyUpdate, hSession, pPart, ulPartLen);
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_VerifyFinal, hSession, pSignature, ulSignatureLen);
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_VerifyRecoverInit, hSession, pMechanism, hKey);
}

CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                      CK_ULONG_PTR pulDataLen)
{
    noteCaller(__builtin_return_address(0));
    // The roles are reversed from C_Verify: the signature goes in and the data comes out, hence
    // the pointer for the data's length.
    return bySession(nullptr, inner_C_VerifyRecover, hSession, pSignature, ulSignatureLen, pData, pulDataLen);
}

CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                            CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    noteCaller(__builtin_return_address(0));
    // One call advances two operations, a digest and an encryption. Both belong to the same
    // session, so its single lock covers them together.
    return bySession(nullptr, inner_C_DigestEncryptUpdate, hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
}

CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                            CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_DecryptDigestUpdate, hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
}

CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                          CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_SignEncryptUpdate, hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
}

CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                            CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_DecryptVerifyUpdate, hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
}

CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_GenerateKey, hSession, pMechanism, pTemplate, ulCount, phKey);
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                        CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                        CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                        CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    noteCaller(__builtin_return_address(0));
    // Each template is followed by its own count, public before private. The two pairs, and the
    // two handle pointers at the end, have matching types, so the compiler would accept them
    // swapped.
    return bySession(nullptr, inner_C_GenerateKeyPair, hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                     pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
}

CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    noteCaller(__builtin_return_address(0));
    // The wrapping key comes before the key being wrapped. Both are plain object handles, so a
    // swap would compile and wrap the wrong one.
    return bySession(nullptr, inner_C_WrapKey, hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen);
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                  CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                  CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    noteCaller(__builtin_return_address(0));
    // The wrapped key is input, so its length is passed by value, unlike the length pointer of
    // C_WrapKey.
    return bySession(nullptr, inner_C_UnwrapKey, hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate,
                     ulAttributeCount, phKey);
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                  CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_DeriveKey, hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey);
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
{
    noteCaller(__builtin_return_address(0));
    // The generator is shared between sessions, so seeding holds randomlock as well as the
    // session's lock.
    Lock* const order[] = {sessionLock(hSession), &randomlock};
    // seedRandom does the work; inner_C_SeedRandom is passed only to identify the call. The locks
    // come from an array at run time, which Clang's thread safety analysis cannot follow, so the
    // lambda is exempt from it and the array above is what must be kept right.
    return holding(inner_C_SeedRandom, order,
                   [&]() NO_THREAD_SAFETY_ANALYSIS { return seedRandom(hSession, pSeed, ulSeedLen); });
}

// The request is queued under the session's lock alone; one thread at a time
// draws for all those queued, holding the random lock (random.cpp).
CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen)
{
    noteCaller(__builtin_return_address(0));
    // A handle outside the table has no request of its own: the token refuses it.
    if (sessionLock(hSession) == nullptr)
        return bySession(&randomlock, inner_C_GenerateRandom, hSession, RandomData, ulRandomLen);
    // randomlock is left out on purpose: held from here, it would stop other sessions from joining
    // the queue while one thread draws.
    Lock* const order[] = {sessionLock(hSession)};
    // The session's lock is held until queueRandom returns, so a session has at most one request
    // queued at a time.
    return holding(inner_C_GenerateRandom, order, [&] { return queueRandom(hSession, RandomData, ulRandomLen); });
}

CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession)
{
    noteCaller(__builtin_return_address(0));
    return bySession(nullptr, inner_C_GetFunctionStatus, hSession);
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession)
{
    noteCaller(__builtin_return_address(0));
    // Because this waits for the session's lock like the other session calls, it cannot interrupt
    // a call already at work in that session; it runs after that call has ended.
    return bySession(nullptr, inner_C_CancelFunction, hSession);
}
