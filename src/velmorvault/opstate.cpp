// SPDX-License-Identifier: MIT
// The operation state record: what the session has in progress, and its
// save and restore.
#include "velmorvault/internal.hpp"

#include <cstddef>
#include <cstring>
#include <type_traits>

static_assert(sizeof(OperationState) == 120);
static_assert(offsetof(OperationState, flags) == 0);
static_assert(offsetof(OperationState, mechanism) == 4);
static_assert(offsetof(OperationState, context) == 8);
static_assert(offsetof(OperationState, nfound) == 100);
static_assert(offsetof(OperationState, found) == 104);
static_assert(std::is_trivially_copyable_v<OperationState>);

OperationState opstate = {};

namespace {

constexpr CK_ULONG statelen = sizeof opstate;

// A restored search must still name only real objects, since C_FindObjects
// hands its handles out and looks their objects up.
bool validSearch(const OperationState& state)
{
    if (state.nfound > maxobjects)
        return false;
    for (std::uint32_t i = 0; i < state.nfound; ++i)
        if (!isObjectHandle(state.found[i]))
            return false;
    return true;
}

}  // namespace

void resetOperations()
{
    opstate.flags = 0;
    opstate.nfound = 0;
}

void stowOperation(OperationState& into)
{
    into = opstate;
}

void resumeOperation(const OperationState& from)
{
    opstate = from;
}

CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG_PTR pulOperationStateLen)
{
    if (const CK_RV rv = enterOperation("C_GetOperationState()", hSession, digestbit); rv != CKR_OK)
        return rv;
    return negotiate(pOperationState, pulOperationStateLen, statelen,
                     [&] { std::memcpy(pOperationState, &opstate, statelen); });
}

CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen,
                          CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey)
{
    if (const CK_RV rv = enter("C_SetOperationState()", Guard::session, hSession); rv != CKR_OK)
        return rv;
    if (ulOperationStateLen != statelen)
        return CKR_SAVED_STATE_INVALID;
    if (pOperationState == nullptr)
        return CKR_DATA_INVALID;
    OperationState saved;
    std::memcpy(&saved, pOperationState, statelen);
    if (saved.flags != digestbit || !validSearch(saved))
        return CKR_SAVED_STATE_INVALID;
    if (hEncryptionKey != 0 || hAuthenticationKey != 0)
        return CKR_KEY_NOT_NEEDED;
    opstate = saved;
    return CKR_OK;
}
