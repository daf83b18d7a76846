// SPDX-License-Identifier: MIT
// The module's session table: one session, handle 1. A second open is answered
// as the one session existing.
#include "velmorvault/internal.hpp"

namespace {

Session one = {};
bool isopen = false;

}  // namespace

Session* findSession(CK_SESSION_HANDLE hSession)
{
    return isopen && hSession == sessionhandle ? &one : nullptr;
}

bool anySession()
{
    return isopen;
}

CK_RV roomForSession()
{
    return isopen ? CKR_SESSION_EXISTS : CKR_OK;
}

Session& addSession(CK_SESSION_HANDLE& hSession, CK_FLAGS flags)
{
    isopen = true;
    one.flags = flags;
    hSession = sessionhandle;
    return one;
}

void removeSession(CK_SESSION_HANDLE)
{
    isopen = false;
}

void removeSessions()
{
    isopen = false;
}

void dropSessions()
{
    isopen = false;
}

// One thread at a time calls the module: its fault schedule needs no lock.
bool lockFaults()
{
    return true;
}
void unlockFaults() {}

CK_ULONG sessionCapacity()
{
    return 1;
}

CK_ULONG sessionCount()
{
    return isopen ? 1 : 0;
}

CK_ULONG rwSessionCount()
{
    return isopen && (one.flags & CKF_RW_SESSION) ? 1 : 0;
}
