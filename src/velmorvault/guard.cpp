// SPDX-License-Identifier: MIT
// What every entry point does first: the trace, then the entry guard of its class.
#include "velmorvault/internal.hpp"
#include "velmorvault/platform.hpp"

#include <cstdlib>

namespace {

void debug(const char* text)
{
    if (setting(Setting::debug) != nullptr)
        print("VelmorVault: %s\n", text);
}

}  // namespace

CK_RV enter(const char* name, Guard g, CK_ULONG id, Session** found)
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

CK_RV enterOperation(const char* name, CK_SESSION_HANDLE hSession, CK_FLAGS bits, Session*& found)
{
    const CK_RV rv = enter(name, Guard::session, hSession, &found);
    if (rv != CKR_OK)
        return rv;
    return (found->operation.flags & bits) == bits ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
}

CK_RV refuse(const char* name, Guard g, CK_ULONG id, CK_RV answer)
{
    const CK_RV rv = enter(name, g, id);
    return rv != CKR_OK ? rv : answer;
}
