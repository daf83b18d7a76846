// SPDX-License-Identifier: MIT
// The front's session table: up to maxsessions records, each session's own,
// handles given lowest free first so that runs repeat.
//
// A record is opened and closed holding the table's lock and that session's
// lock; a call at work in a session holds only that session's lock. So a
// session's open flag is published after its record is made (release), and a
// call reads the record only once it has seen the flag (acquire). The counts
// are the open flags counted, read by calls that hold no lock at all: nothing
// kept beside the table can drift from it.
#include "front/front.hpp"
#include "velmorvault/platform.hpp"

#include <algorithm>

using namespace token;

namespace {

// Entry h - 1 is session h, each on cache lines of its own. Which are open,
// and which of those are read/write, are bits apart, bit (h - 1) % 32 of word
// (h - 1) / 32: a count or a search for a free handle reads two words, not
// the lines that calls at work in the sessions write. A bit is set after its
// record is made (release) and read before the record (acquire); the words
// change under the table's lock, but for a close forced without it.
struct alignas(64) Entry {
    Session session;
};
Entry table[maxsessions];
constexpr std::size_t words = maxsessions / 32;
alignas(64) std::atomic<std::uint32_t> openbits[words] = {};
std::atomic<std::uint32_t> rwbits[words] = {};

std::uint32_t bitOf(CK_SESSION_HANDLE h)
{
    return std::uint32_t{1} << ((h - 1) % 32);
}

bool isOpen(CK_SESSION_HANDLE h)
{
    return (openbits[(h - 1) / 32].load(std::memory_order_acquire) & bitOf(h)) != 0;
}

void setClosed(CK_SESSION_HANDLE h)
{
    openbits[(h - 1) / 32].fetch_and(~bitOf(h), std::memory_order_release);
}

// What a decided call asks the front to do once it has given back its locks,
// in the calling thread's word.
constexpr std::uintptr_t dropasked = 1;    // every session closed, and the login gone
constexpr std::uintptr_t logoutasked = 2;  // the login gone

// Counted once a thread, however many calls it carries out for (a combiner).
void request(std::uintptr_t what)
{
    const std::uintptr_t asked = threadWord();
    if (asked == 0)
        requested.fetch_add(1, std::memory_order_relaxed);
    setThreadWord(asked | what);
}

// The login gone under its lock (or without it, when its LockMutex refuses).
void logoutHolding() EXCLUDES(loginlock)
{
    Held held = {};
    if (CK_RV refused = CKR_OK; !take(loginlock, held, refused)) {
        logout();
        return;
    }
    logout();
    give(loginlock, held);
}

}  // namespace

Session* token::findSession(CK_SESSION_HANDLE hSession)
{
    if (hSession < 1 || hSession > maxsessions || !isOpen(hSession))
        return nullptr;
    return &table[hSession - 1].session;
}

bool token::anySession()
{
    return std::ranges::any_of(openbits, [](const std::atomic<std::uint32_t>& w) {
        return w.load(std::memory_order_relaxed) != 0;
    });
}

CK_SESSION_HANDLE nextHandle()
{
    for (CK_SESSION_HANDLE h = 1; h <= maxsessions; ++h)
        if (!isOpen(h))
            return h;
    return CK_INVALID_HANDLE;
}

CK_RV token::roomForSession()
{
    return nextHandle() != CK_INVALID_HANDLE ? CKR_OK : CKR_SESSION_COUNT;
}

Session& token::addSession(CK_SESSION_HANDLE& hSession, CK_FLAGS sessionflags)
{
    const CK_SESSION_HANDLE h = nextHandle();
    assertHeld(*sessionLock(h));
    Session& s = table[h - 1].session;
    s.flags = sessionflags;
    if (sessionflags & CKF_RW_SESSION)
        rwbits[(h - 1) / 32].fetch_or(bitOf(h), std::memory_order_relaxed);
    else
        rwbits[(h - 1) / 32].fetch_and(~bitOf(h), std::memory_order_relaxed);
    openbits[(h - 1) / 32].fetch_or(bitOf(h), std::memory_order_release);
    hSession = h;
    return s;
}

void token::removeSession(CK_SESSION_HANDLE hSession)
{
    assertHeld(*sessionLock(hSession));
    setClosed(hSession);
}

// Each session's lock is taken in turn, so that a call at work in it ends
// before it closes. (A lock that cannot be taken closes its session all the same.)
void token::removeSessions()
{
    for (CK_SESSION_HANDLE h = 1; h <= maxsessions; ++h) {
        Lock& l = *sessionLock(h);
        Held held = {};
        if (CK_RV refused = CKR_OK; !take(l, held, refused)) {
            setClosed(h);
            continue;
        }
        if (isOpen(h))
            removeSession(h);
        give(l, held);
    }
}

// The decided call holds its session's lock: the sessions are closed once it
// has given it back (carryOutRequests).
void token::dropSessions()
{
    request(dropasked);
}

void token::dropLogin(Site site)
{
    const unsigned held = siteLocks(site);
    if (held & loginheld) {
        logout();
        return;
    }
    // The login's lock comes before the random one: taken later, once given back.
    if (held & randomheld) {
        request(logoutasked);
        return;
    }
    logoutHolding();
}

void carryOutRequests()
{
    const std::uintptr_t asked = threadWord();
    setThreadWord(0);
    requested.fetch_sub(1, std::memory_order_relaxed);
    if (asked & dropasked) {
        Held held = {};
        if (CK_RV refused = CKR_OK; take(tablelock, held, refused)) {
            removeSessions();
            logoutHolding();
            give(tablelock, held);
        } else {
            // The application's LockMutex refused: closed all the same, as C_Finalize would.
            removeSessionsWithoutTable();
            logoutHolding();
        }
        return;
    }
    logoutHolding();
}

std::atomic<std::uint32_t> requested{0};

bool requestsPending()
{
    return threadWord() != 0;
}

void removeSessionsWithoutTable() NO_THREAD_SAFETY_ANALYSIS
{
    removeSessions();
}

CK_ULONG token::sessionCapacity()
{
    return maxsessions;
}

namespace {

// The bits set in a word, by hand: __builtin_popcount without a POPCNT target
// calls libgcc's helper, which MinGW's linker crashes on in an LTO link.
CK_ULONG bitsIn(std::uint32_t w)
{
    w = w - ((w >> 1) & 0x55555555u);
    w = (w & 0x33333333u) + ((w >> 2) & 0x33333333u);
    w = (w + (w >> 4)) & 0x0f0f0f0fu;
    return (w * 0x01010101u) >> 24;
}

}  // namespace

CK_ULONG token::sessionCount()
{
    CK_ULONG n = 0;
    for (const std::atomic<std::uint32_t>& w : openbits)
        n += bitsIn(w.load(std::memory_order_relaxed));
    return n;
}

CK_ULONG token::rwSessionCount()
{
    CK_ULONG n = 0;
    for (std::size_t i = 0; i < words; ++i)
        n += bitsIn(openbits[i].load(std::memory_order_relaxed) & rwbits[i].load(std::memory_order_relaxed));
    return n;
}
