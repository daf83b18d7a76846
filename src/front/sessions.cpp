// SPDX-License-Identifier: MIT
// The front's session table: up to maxsessions records, each session's own,
// handles given lowest free first so that runs repeat.
#include "front/front.hpp"

namespace {

// Entry h - 1 is session h.
struct Entry {
    bool open;
    Session session;
};
Entry table[maxsessions] = {};
CK_ULONG count = 0;
CK_ULONG rwcount = 0;

}  // namespace

Session* findSession(CK_SESSION_HANDLE hSession)
{
    if (hSession < 1 || hSession > maxsessions || !table[hSession - 1].open)
        return nullptr;
    return &table[hSession - 1].session;
}

bool anySession()
{
    return count > 0;
}

CK_RV roomForSession()
{
    return count < maxsessions ? CKR_OK : CKR_SESSION_COUNT;
}

Session& addSession(CK_SESSION_HANDLE& hSession, CK_FLAGS flags)
{
    CK_SESSION_HANDLE h = 1;
    while (table[h - 1].open)
        ++h;
    Entry& e = table[h - 1];
    e.open = true;
    e.session.flags = flags;
    ++count;
    if (flags & CKF_RW_SESSION)
        ++rwcount;
    hSession = h;
    return e.session;
}

void removeSession(CK_SESSION_HANDLE hSession)
{
    Entry& e = table[hSession - 1];
    e.open = false;
    --count;
    if (e.session.flags & CKF_RW_SESSION)
        --rwcount;
}

void removeSessions()
{
    for (Entry& e : table)
        e.open = false;
    count = 0;
    rwcount = 0;
}

CK_ULONG sessionCapacity()
{
    return maxsessions;
}

CK_ULONG sessionCount()
{
    return count;
}

CK_ULONG rwSessionCount()
{
    return rwcount;
}
