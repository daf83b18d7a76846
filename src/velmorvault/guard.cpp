// SPDX-License-Identifier: MIT
// What every entry point does first: the trace, then the entry guard of its
// class, then what the fault schedule decides for the call.
#include "velmorvault/internal.hpp"

using namespace token;

namespace {

// The guard's steps alone.
CK_RV guard(Guard g, CK_ULONG id, Session** found)
{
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
    case Guard::session: {
        if (!initialized)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        Session* s = findSession(id);
        // The open test comes first: a wrong handle with no session is "closed".
        if (s == nullptr)
            return anySession() ? CKR_SESSION_HANDLE_INVALID : CKR_SESSION_CLOSED;
        if (found != nullptr)
            *found = s;
        return CKR_OK;
    }
    }
    return CKR_GENERAL_ERROR;  // not reached: the switch covers every class
}

}  // namespace

CK_RV token::enter(Site site, Guard g, CK_ULONG id, Session** found, bool* shortened, const void* caller)
{
    trace(siteName(site), "()");
    if (!faultsScheduled())
        return guard(g, id, found);
    const CallNumbers numbers = countFault(site);
    const CK_RV guarded = guard(g, id, found);
    bool fired = false;
    CK_RV rv = guarded;
    // Between a C_Finalize and the next C_Initialize nothing is decided: the
    // schedule outlives the first, and the wait, which no guard refuses
    // there, must answer as it always does.
    if (rv == CKR_OK && initialized.load() != 0)
        rv = applyFault(site, numbers, shortened, fired);
    // A removed token has left the slot: of what names the slot, only the
    // slot's own description answers. Tested once the schedule has decided,
    // so that any call can insert it again.
    if (rv == CKR_OK && g == Guard::slot && !tokenPresent() && site != Site::C_GetSlotInfo)
        rv = CKR_TOKEN_NOT_PRESENT;
    recordCall({site, numbers.call, isSite(site) && guarded == CKR_OK, guarded, fired, rv, shortened != nullptr, caller});
    return rv;
}

CK_RV token::enterOperation(Site site, CK_SESSION_HANDLE hSession, CK_FLAGS bits, Session*& found, bool* shortened,
                            const void* caller)
{
    const CK_RV rv = enter(site, Guard::session, hSession, &found, shortened, caller);
    if (rv != CKR_OK)
        return rv;
    return (found->operation.flags & bits) == bits ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
}

CK_RV token::refuse(Site site, Guard g, CK_ULONG id, CK_RV answer, const void* caller)
{
    const CK_RV rv = enter(site, g, id, nullptr, nullptr, caller);
    return rv != CKR_OK ? rv : answer;
}
