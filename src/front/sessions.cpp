// SPDX-License-Identifier: MIT
// The front's sessions: a table of records, one of which at a time is the
// token's one session, and the entry points that open, close and count them.
#include "front/front.hpp"

namespace {

// Entry h - 1 is session h. The record of the resident session is the token's
// own (sessioninfo, opstate); the others are kept here until named.
bool opened[maxsessions] = {};
SessionRecord records[maxsessions] = {};
CK_ULONG count = 0;
CK_SESSION_HANDLE resident = 0;  // 0: none

bool isOpen(CK_SESSION_HANDLE h)
{
    return h >= 1 && h <= maxsessions && opened[h - 1];
}

CK_SESSION_HANDLE lowestFree()
{
    for (CK_SESSION_HANDLE h = 1; h <= maxsessions; ++h)
        if (!opened[h - 1])
            return h;
    return 0;
}

CK_SESSION_HANDLE lowestOpen()
{
    for (CK_SESSION_HANDLE h = 1; h <= maxsessions; ++h)
        if (opened[h - 1])
            return h;
    return 0;
}

void add(CK_SESSION_HANDLE h)
{
    opened[h - 1] = true;
    ++count;
    resident = h;
}

void remove(CK_SESSION_HANDLE h)
{
    opened[h - 1] = false;
    --count;
    if (resident == h)
        resident = 0;
}

}  // namespace

CK_SESSION_HANDLE select(CK_SESSION_HANDLE hSession)
{
    // No session of the token's is ever 0: the token answers it as closed
    // while none is open and as invalid while one is.
    if (!isOpen(hSession))
        return CK_INVALID_HANDLE;
    if (resident != hSession) {
        if (resident != 0)
            stowSession(records[resident - 1]);
        resumeSession(records[hSession - 1]);
        resident = hSession;
    }
    return sessionhandle;
}

CK_ULONG openSessions()
{
    return count;
}

void forgetSessions()
{
    for (bool& o : opened)
        o = false;
    count = 0;
    resident = 0;
}

// Another session is the token's one session opened anew, with the login
// carried over; a refusal leaves the sessions as they were.
CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession)
{
    return locked(inner_C_OpenSession, [&] {
        if (count == maxsessions)
            return refuse("C_OpenSession()", Guard::slot, slotID, CKR_SESSION_COUNT);
        const bool another = count > 0;
        const CK_STATE login = sessionState();
        CK_SESSION_HANDLE keep = 0;
        if (another) {
            keep = resident != 0 ? resident : lowestOpen();
            (void)select(keep);
            stowSession(records[keep - 1]);
            closeSession();
        }
        const CK_RV rv = inner_C_OpenSession(slotID, flags, pApplication, Notify, phSession);
        if (rv == CKR_OK) {
            if (another)
                keepLogin(login);
            const CK_SESSION_HANDLE h = lowestFree();
            add(h);
            *phSession = h;
        } else if (another) {
            resumeSession(records[keep - 1]);
        }
        return rv;
    });
}

// Closing a session that is not the last is the front's own answer, after the
// same guard; the last one the token closes, and with it the login.
CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    return locked(inner_C_CloseSession, [&] {
        if (isOpen(hSession) && count > 1) {
            const CK_RV rv = enter("C_CloseSession()", Guard::session, sessionhandle);
            if (rv == CKR_OK)
                remove(hSession);
            return rv;
        }
        const CK_RV rv = inner_C_CloseSession(select(hSession));
        if (rv == CKR_OK)
            forgetSessions();
        return rv;
    });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    return locked(inner_C_CloseAllSessions, [&] {
        const CK_RV rv = inner_C_CloseAllSessions(slotID);
        if (rv == CKR_OK)
            forgetSessions();
        return rv;
    });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    return locked(inner_C_GetTokenInfo, [&] {
        const CK_RV rv = inner_C_GetTokenInfo(slotID, pInfo);
        if (rv == CKR_OK) {
            pInfo->ulMaxSessionCount = maxsessions;
            pInfo->ulSessionCount = count;
        }
        return rv;
    });
}
