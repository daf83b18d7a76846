// SPDX-License-Identifier: MIT
// The door into the module: the function list, its lifecycle, and the wait
// for slot events.
#include "velmorvault/internal.hpp"
#include "velmorvault/platform.hpp"

#include <atomic>

using namespace token;

std::atomic<int> token::initialized{0};

namespace {

// Bumped by every successful C_Finalize; a blocked C_WaitForSlotEvent watches
// it from another thread.
std::atomic<std::uint32_t> finalizations{0};

}  // namespace

CK_RV token::readInitArgs(const void* pInitArgs, Locking& locking)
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

void token::initialize()
{
    removeSessions();
    logout();
    loadPinSettings();
    initialized = 1;
}

void token::forgetInitialization()
{
    initialized = 0;
}

namespace {

constexpr CK_FUNCTION_LIST ftable = {
    .version = {2, 10},
    VELMORVAULT_FUNCTIONS(VELMORVAULT_SLOT)
};

}  // namespace

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    (void)enter(Site::C_GetFunctionList, Guard::none);
    if (ppFunctionList == nullptr)
        return CKR_DATA_INVALID;
    // The list is constant; the standard's pointer type just lacks the const.
    *ppFunctionList = const_cast<CK_FUNCTION_LIST_PTR>(&ftable);
    return CKR_OK;
}

CK_RV token::readInitSettings()
{
    bool rw = false;
    if (const CK_RV rv = readRwSessions(rw); rv != CKR_OK)
        return rv;
    if (const CK_RV rv = readRecord(); rv != CKR_OK)
        return rv;
    if (const CK_RV rv = readFaults(); rv != CKR_OK)
        return rv;
    acceptRwSessions(rw);
    return CKR_OK;
}

CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    if (const CK_RV rv = enter(Site::C_Initialize, Guard::inverted); rv != CKR_OK)
        return rv;
    Locking locking;
    if (const CK_RV rv = readInitArgs(pInitArgs, locking); rv != CKR_OK)
        return rv;
    // A partial set of mutex functions is not refused: only the full set or
    // the OS-locking flag asks for locking, which the module cannot do.
    if (locking != Locking::none && locking != Locking::partial)
        return CKR_CANT_LOCK;
    if (const CK_RV rv = readInitSettings(); rv != CKR_OK)
        return rv;
    initialize();
    return CKR_OK;
}

CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    if (const CK_RV rv = enter(Site::C_Finalize, Guard::library); rv != CKR_OK)
        return rv;
    if (pReserved != nullptr)
        return CKR_ARGUMENTS_BAD;
    initialized = 0;
    endFaults();
    finalizations.fetch_add(1);
    return CKR_OK;
}

namespace {

// A removal or insertion of the token that the wait reports, once each.
bool slotEventFor(CK_SLOT_ID_PTR pSlot, CK_RV& rv)
{
    if (!initialized || !takeSlotEvent())
        return false;
    rv = CKR_OK;
    if (pSlot == nullptr)
        rv = CKR_DATA_INVALID;
    else
        *pSlot = slotid;
    return true;
}

}  // namespace

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR)
{
    if (const CK_RV rv = enter(Site::C_WaitForSlotEvent, Guard::none); rv != CKR_OK)
        return rv;
    CK_RV rv = CKR_OK;
    if (slotEventFor(pSlot, rv))
        return rv;
    if (flags & CKF_DONT_BLOCK)
        return CKR_NO_EVENT;
    // Without an event the wait ends when one comes (the schedule's, made by
    // another thread's call) or when the library is finalized under it, as a
    // wait that C_Finalize interrupts must. While it is not initialised no
    // C_Finalize could end it, so it answers at once. The count is read before
    // the flag (C_Finalize clears the flag, then counts): a C_Finalize between
    // the two reads is seen by the loop.
    const std::uint32_t start = finalizations.load();
    if (!initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    while (finalizations.load() == start) {
        if (slotEventFor(pSlot, rv))
            return rv;
        pauseBriefly();
    }
    return CKR_CRYPTOKI_NOT_INITIALIZED;
}
