// SPDX-License-Identifier: MIT
// The module's session table: one session, handle 1. A second open is answered
// as the one session existing.
#include "velmorvault/internal.hpp"

using namespace token;

namespace {

// The one slot is reused: removal clears isopen alone, so the flags of a closed session stay here
// until addSession writes new ones.
Session one = {};
bool isopen = false;

}  // namespace

Session* token::findSession(CK_SESSION_HANDLE hSession)
{
    return isopen && hSession == sessionhandle ? &one : nullptr;
}

bool token::anySession()
{
    return isopen;
}

CK_RV token::roomForSession()
{
    return isopen ? CKR_SESSION_EXISTS : CKR_OK;
}

// Does not test isopen: on an open session it would replace the flags, so roomForSession has to be
// asked first.
Session& token::addSession(CK_SESSION_HANDLE& hSession, CK_FLAGS flags)
{
    isopen = true;
    one.flags = flags;
    hSession = sessionhandle;
    return one;
}

void token::removeSession(CK_SESSION_HANDLE)
{
    isopen = false;
}

void token::removeSessions()
{
    isopen = false;
}

void token::dropSessions()
{
    isopen = false;
    logout();
}

void token::dropLogin(Site)
{
    logout();
}

CK_ULONG token::sessionCapacity()
{
    return 1;
}

CK_ULONG token::sessionCount()
{
    return isopen ? 1 : 0;
}

CK_ULONG token::rwSessionCount()
{
    // isopen comes first because the flags outlive their session.
    return isopen && (one.flags & CKF_RW_SESSION) ? 1 : 0;
}
