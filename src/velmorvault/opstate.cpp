// SPDX-License-Identifier: MIT
// The operation state record: what the session has in progress, and its
// save and restore.
#include "velmorvault/internal.hpp"

#include <cstddef>
#include <cstring>
#include <type_traits>

using namespace token;

// Saves a session's operation record as raw bytes and restores it only after its length, flags and
// search list pass. The asserts pin the layout those bytes follow: four 4-byte handles from offset
// 104 end at 120, leaving no tail padding.
static_assert(sizeof(OperationState) == 120);
static_assert(offsetof(OperationState, flags) == 0);
static_assert(offsetof(OperationState, mechanism) == 4);
static_assert(offsetof(OperationState, context) == 8);
static_assert(offsetof(OperationState, nfound) == 100);
static_assert(offsetof(OperationState, found) == 104);
static_assert(std::is_trivially_copyable_v<OperationState>);

namespace {

constexpr CK_ULONG statelen = sizeof(OperationState);

// A restored search must still name only real objects, since C_FindObjects
// hands its handles out and looks their objects up.
bool validSearch(const OperationState& state)
{
    // The count is checked before the loop, which would otherwise index past found: an nfound of 5
    // would read a fifth entry.
    if (state.nfound > maxobjects)
        return false;
    for (std::uint32_t i = 0; i < state.nfound; ++i)
        if (!isObjectHandle(state.found[i]))
            return false;
    return true;
}

}  // namespace

void token::resetOperations(Session& s)
{
    // Clearing these two is enough to end a search: C_FindObjects stops at nfound 0, so old
    // handles in found are never reached.
    s.operation.flags = 0;
    s.operation.nfound = 0;
}

CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG_PTR pulOperationStateLen)
{
    Session* s = nullptr;
    bool shortened = false;
    if (const CK_RV rv = enterOperation(Site::C_GetOperationState, hSession, digestbit, s,
                                        pOperationState ? &shortened : nullptr);
        rv != CKR_OK)
        return rv;
    return negotiate(pOperationState, pulOperationStateLen, statelen, shortened,
                     [&] { std::memcpy(pOperationState, &s->operation, statelen); });
}

CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen,
                          CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey)
{
    Session* s = nullptr;
    if (const CK_RV rv = enter(Site::C_SetOperationState, Guard::session, hSession, &s); rv != CKR_OK)
        return rv;
    if (ulOperationStateLen != statelen)
        return CKR_SAVED_STATE_INVALID;
    if (pOperationState == nullptr)
        return CKR_DATA_INVALID;
    // Checks run on a local copy, so a refused state leaves the session's operation as it was, and
    // the caller's buffer needs no alignment.
    OperationState saved;
    std::memcpy(&saved, pOperationState, statelen);
    // Equality, not a bit test: digestbit together with another flag is refused too.
    if (saved.flags != digestbit || !validSearch(saved))
        return CKR_SAVED_STATE_INVALID;
    if (hEncryptionKey != 0 || hAuthenticationKey != 0)
        return CKR_KEY_NOT_NEEDED;
    // Replaces the whole record, so a search in progress gives way to the saved one.
    s->operation = saved;
    return CKR_OK;
}
