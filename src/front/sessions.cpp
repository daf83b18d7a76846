// SPDX-License-Identifier: MIT
// The front's session table: up to maxsessions records, each session's own,
// handles given lowest free first so that runs repeat.
//
// Opening and closing hold the table's lock and that session's lock; a call at
// work in a session holds only that session's lock. So a session's
// open flag is published after its record is made (release), and a call reads
// the record only once it has seen the flag (acquire); the counts are read by
// calls that hold no lock at all.
#include "front/front.hpp"

using namespace token;

namespace {

// Entry h - 1 is session h, each on cache lines of its own. A session is open
// while its flag is set and it was opened in the table's present epoch: a
// restart or a removal of the token ends every session at once by moving to
// the next epoch, from a call that may hold any session's lock.
struct alignas(64) Entry {
    std::atomic<bool> open{false};
    std::atomic<std::uint32_t> epoch{0};
    Session session;
};
Entry table[maxsessions];
std::atomic<std::uint32_t> epoch{0};
std::atomic<CK_ULONG> count{0};
std::atomic<CK_ULONG> rwcount{0};

bool isOpen(const Entry& e)
{
    return e.open.load(std::memory_order_acquire) && e.epoch.load(std::memory_order_relaxed) == epoch.load();
}

}  // namespace

Session* token::findSession(CK_SESSION_HANDLE hSession)
{
    if (hSession < 1 || hSession > maxsessions || !isOpen(table[hSession - 1]))
        return nullptr;
    return &table[hSession - 1].session;
}

bool token::anySession()
{
    return count > 0;
}

CK_SESSION_HANDLE nextHandle()
{
    for (CK_SESSION_HANDLE h = 1; h <= maxsessions; ++h)
        if (!isOpen(table[h - 1]))
            return h;
    return CK_INVALID_HANDLE;
}

CK_RV token::roomForSession()
{
    return count < maxsessions ? CKR_OK : CKR_SESSION_COUNT;
}

Session& token::addSession(CK_SESSION_HANDLE& hSession, CK_FLAGS flags)
{
    const CK_SESSION_HANDLE h = nextHandle();
    Entry& e = table[h - 1];
    e.session.flags = flags;
    e.epoch.store(epoch.load(), std::memory_order_relaxed);
    e.open.store(true, std::memory_order_release);
    ++count;
    if (flags & CKF_RW_SESSION)
        ++rwcount;
    hSession = h;
    return e.session;
}

void token::removeSession(CK_SESSION_HANDLE hSession)
{
    Entry& e = table[hSession - 1];
    e.open.store(false, std::memory_order_relaxed);
    --count;
    if (e.session.flags & CKF_RW_SESSION)
        --rwcount;
}

// Each session's lock is taken in turn, so that a call at work in it ends
// before it closes. (A lock that cannot be taken closes its session all the same.)
void token::removeSessions()
{
    for (CK_SESSION_HANDLE h = 1; h <= maxsessions; ++h) {
        Held held = {};
        const bool taken = acquire(*sessionLock(h), held) == CKR_OK;
        if (isOpen(table[h - 1]))
            removeSession(h);
        if (taken)
            release(held);
    }
}

void token::dropSessions()
{
    epoch.fetch_add(1);
    count.store(0);
    rwcount.store(0);
}

CK_ULONG token::sessionCapacity()
{
    return maxsessions;
}

CK_ULONG token::sessionCount()
{
    return count;
}

CK_ULONG token::rwSessionCount()
{
    return rwcount;
}
