// SPDX-License-Identifier: MIT
// What the front's units share. The front is the token for threads, many
// sessions and fork: each of its entry points takes the locks that what it
// touches needs, calls exactly one of the token's entry points with the caller's
// session (so the trace stays one line a call), and gives them back. The
// token's rules work on the session that the front's table holds for the handle.
#pragma once

#include "front/safety.hpp"
#include "velmorvault/internal.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

// The token's entry points, under the names the front's copy of the token has:
// the assembler's names, as the renaming gives them, with no prefix of the
// platform's (32-bit Windows puts "_" before C names).
#define VELMORVAULT_INNER_DECLARATION(name) extern "C" decltype(name) inner_##name __asm__("inner_" #name);
VELMORVAULT_FUNCTIONS(VELMORVAULT_INNER_DECLARATION)

// ---- the lock map --------------------------------------------------------------------
// What each lock guards:
//   table    the session table's records opening and closing (which handles
//            are open), and the kinds of every lock (C_Initialize, C_Finalize);
//   session  one per handle: that session's record and its operations, for
//            the work of a call in it; the open and the close of its record
//            also hold the table's;
//   login    who is logged in, from the check to the change (C_Login,
//            C_Logout; opening, which refuses a read-only session to the SO;
//            closing the last session);
//   random   the C library's rand() sequence (C_SeedRandom; C_GenerateRandom's
//            combiner draws for the queued requests holding it);
//   schedule the fault schedule's counts, fire counts and streams (lock.cpp),
//            held alone, for a count or a decision, by a call of a site that
//            an item names (itself or "*"); no call of another site takes it.
// A call takes its locks in the order table, session, login, random, then the
// schedule's, and gives them back before it carries out what it handed back
// (sessions.cpp). Each entry point's locks, in the function list's order:
enum LockSet : std::uint8_t {
    nolock = 0,
    tableheld = 1,        // the table's lock
    sessionheld = 2,      // the lock of the caller's session (the next handle's, to open)
    loginheld = 4,        // the login's
    randomheld = 8,       // the random sequence's (C_GenerateRandom: its combiner)
    eachsessionheld = 16, // every session's lock in turn, under the table's
};
struct LockRow {
    Site site;
    unsigned locks;
};
constexpr LockRow lockmap[] = {
    {Site::C_Initialize, tableheld},
    {Site::C_Finalize, tableheld},
    {Site::C_GetInfo, nolock},
    {Site::C_GetFunctionList, nolock},
    {Site::C_GetSlotList, nolock},
    {Site::C_GetSlotInfo, nolock},
    {Site::C_GetTokenInfo, nolock},
    {Site::C_GetMechanismList, nolock},
    {Site::C_GetMechanismInfo, nolock},
    {Site::C_InitToken, nolock},
    {Site::C_InitPIN, sessionheld},
    {Site::C_SetPIN, sessionheld},
    {Site::C_OpenSession, tableheld | sessionheld | loginheld},
    {Site::C_CloseSession, tableheld | sessionheld | loginheld},
    {Site::C_CloseAllSessions, tableheld | eachsessionheld},
    {Site::C_GetSessionInfo, sessionheld},
    {Site::C_GetOperationState, sessionheld},
    {Site::C_SetOperationState, sessionheld},
    {Site::C_Login, sessionheld | loginheld},
    {Site::C_Logout, sessionheld | loginheld},
    {Site::C_CreateObject, sessionheld},
    {Site::C_CopyObject, sessionheld},
    {Site::C_DestroyObject, sessionheld},
    {Site::C_GetObjectSize, sessionheld},
    {Site::C_GetAttributeValue, sessionheld},
    {Site::C_SetAttributeValue, sessionheld},
    {Site::C_FindObjectsInit, sessionheld},
    {Site::C_FindObjects, sessionheld},
    {Site::C_FindObjectsFinal, sessionheld},
    {Site::C_EncryptInit, sessionheld},
    {Site::C_Encrypt, sessionheld},
    {Site::C_EncryptUpdate, sessionheld},
    {Site::C_EncryptFinal, sessionheld},
    {Site::C_DecryptInit, sessionheld},
    {Site::C_Decrypt, sessionheld},
    {Site::C_DecryptUpdate, sessionheld},
    {Site::C_DecryptFinal, sessionheld},
    {Site::C_DigestInit, sessionheld},
    {Site::C_Digest, sessionheld},
    {Site::C_DigestUpdate, sessionheld},
    {Site::C_DigestKey, sessionheld},
    {Site::C_DigestFinal, sessionheld},
    {Site::C_SignInit, sessionheld},
    {Site::C_Sign, sessionheld},
    {Site::C_SignUpdate, sessionheld},
    {Site::C_SignFinal, sessionheld},
    {Site::C_SignRecoverInit, sessionheld},
    {Site::C_SignRecover, sessionheld},
    {Site::C_VerifyInit, sessionheld},
    {Site::C_Verify, sessionheld},
    {Site::C_VerifyUpdate, sessionheld},
    {Site::C_VerifyFinal, sessionheld},
    {Site::C_VerifyRecoverInit, sessionheld},
    {Site::C_VerifyRecover, sessionheld},
    {Site::C_DigestEncryptUpdate, sessionheld},
    {Site::C_DecryptDigestUpdate, sessionheld},
    {Site::C_SignEncryptUpdate, sessionheld},
    {Site::C_DecryptVerifyUpdate, sessionheld},
    {Site::C_GenerateKey, sessionheld},
    {Site::C_GenerateKeyPair, sessionheld},
    {Site::C_WrapKey, sessionheld},
    {Site::C_UnwrapKey, sessionheld},
    {Site::C_DeriveKey, sessionheld},
    {Site::C_SeedRandom, sessionheld | randomheld},
    {Site::C_GenerateRandom, sessionheld | randomheld},
    {Site::C_GetFunctionStatus, sessionheld},
    {Site::C_CancelFunction, sessionheld},
    {Site::C_WaitForSlotEvent, nolock},
};
static_assert(std::size(lockmap) == nsites - 1, "a row for each entry point");
constexpr bool inOrder()
{
    for (std::size_t i = 0; i < std::size(lockmap); ++i)
        if (static_cast<std::size_t>(lockmap[i].site) != i)
            return false;
    return true;
}
static_assert(inOrder(), "the rows in the function list's order");

// The locks a call of `site` holds while the token decides it.
constexpr unsigned siteLocks(Site site)
{
    return lockmap[static_cast<std::size_t>(site)].locks;
}

// ---- the session table's size ------------------------------------------------------

// Handles 1 .. maxsessions, the lowest free one first, so runs repeat.
constexpr CK_ULONG maxsessions = 64;

// ---- lock.cpp: the locks ---------------------------------------------------------
// What each guards, and which each entry point takes: the lock map above.

// ---- oslock.cpp: the OS's lock ----------------------------------------------------
// A lock for short calls that stays quick when threads outnumber the cores: a
// taker spins briefly, then sleeps on the lock's own wait channel; the running
// thread may overtake sleepers, and once one has waited about a millisecond each
// release hands the lock to the sleepers in turn (eventual fairness).
struct OsLock {
    std::atomic<std::uint32_t> state{0};    // held, woken, hand-off, and the sleepers
    std::atomic<std::uint32_t> wakeups{0};  // the wait channel: sleepers to release
#ifdef _WIN32
    void* channel[2] = {};  // its SRW lock and condition variable
#endif
};
void osAcquire(OsLock& l);
void osRelease(OsLock& l);
// In a forked child: free, nobody waiting.
void freshOsLock(OsLock& l);

// A lock of the front: the OS's, or the application's mutex while `app` names
// one. Each on a cache line of its own, as each session's is taken by its own thread.
struct CAPABILITY("lock") alignas(64) Lock {
    OsLock os;
    std::atomic<void*> app{nullptr};
#ifdef VELMORVAULT_LOCKDEP
    std::atomic<const void*> holder{nullptr};  // the holding thread's mark
#endif
};
// What acquire() took; release() gives back exactly that.
struct Held {
    Lock* lock;
    void* app;
    CK_UNLOCKMUTEX unlock;               // the application's, for its mutex
    std::atomic<std::uint32_t>* calls;   // and the count of its generation's calls
};

// The session locks come between the table's and the login's; the analysis
// cannot name them (an array), so assertHeld() checks them at run time.
extern Lock tablelock;
extern Lock loginlock ACQUIRED_AFTER(tablelock);
extern Lock randomlock ACQUIRED_AFTER(loginlock);
extern Lock faultlock ACQUIRED_AFTER(randomlock);  // the fault schedule's, taken last
extern Lock sessionlocks[maxsessions];
constexpr std::size_t locks = maxsessions + 4;

// The lock of session `hSession`, or null for a handle outside the table.
Lock* sessionLock(CK_SESSION_HANDLE hSession);

// Takes `l`: its OS lock, or the application's mutex. The application's
// LockMutex may fail, and its answer is then the call's.
CK_RV acquire(Lock& l, Held& held);
void release(const Held& held);
// The two as the analysis reads them: take() true when `l` is taken, else
// false with the answer in `rv`; give() names the lock that `held` holds.
inline bool take(Lock& l, Held& held, CK_RV& rv) TRY_ACQUIRE(true, l) NO_THREAD_SAFETY_ANALYSIS
{
    rv = acquire(l, held);
    return rv == CKR_OK;
}
inline void give(Lock& l, const Held& held) RELEASE(l) NO_THREAD_SAFETY_ANALYSIS
{
    (void)l;
    release(held);
}

// Debug and sanitizer builds: ends the process, naming the lock, unless the
// calling thread holds `l`. For what the analysis cannot name (a session's lock).
#ifdef VELMORVAULT_LOCKDEP
void assertHeld(const Lock& l);
#else
inline void assertHeld(const Lock&) {}
#endif

// The application's mutexes for every lock, and the functions that made them.
struct AppMutexes {
    CK_C_INITIALIZE_ARGS args;
    void* mutexes[locks];
    std::size_t count;
    std::uint32_t generation;  // whose calls C_Finalize waits for
};
// For C_Initialize: the application's mutexes that the arguments ask for (none
// for OS locking). A partial set of callbacks is CKR_ARGUMENTS_BAD; a failing
// CreateMutex is passed on, with the mutexes made before it destroyed.
CK_RV prepareLocks(token::Locking locking, const void* pInitArgs, AppMutexes& made);
// Makes them the locks' mutexes, each lock's while holding it; the caller
// holds the table's lock, of the OS's kind.
void adoptLocks(const AppMutexes& made) REQUIRES(tablelock);
// For C_Finalize, holding the table's lock: the locks become the OS's again,
// each while held, and `dropped` the mutexes to destroy; false when they
// already were the OS's.
bool dropLocks(AppMutexes& dropped) REQUIRES(tablelock);
// Once nothing is held: waits until no call is still giving back one of the
// mutexes, then destroys them.
void destroyLocks(const AppMutexes& made);
// In a forked child: every lock the OS's again, and free; the parent's mutexes
// are not the child's.
void freshLocks();
// Around fork(): the table, login and random locks taken, so that no child
// inherits one held by a thread it does not have. One that cannot be taken
// (the application's LockMutex failed) is left, and the fork goes ahead.
constexpr std::size_t forklocks = 3;
bool holdForFork(Held (&held)[forklocks]) NO_THREAD_SAFETY_ANALYSIS;
void releaseAfterFork(const Held (&held)[forklocks]) NO_THREAD_SAFETY_ANALYSIS;

// ---- sessions.cpp: the session table ----------------------------------------------

// The handle the next open gives, or CK_INVALID_HANDLE while the table is full.
CK_SESSION_HANDLE nextHandle() REQUIRES(tablelock);
// The token's calls into the table that need the front's locks (internal.hpp
// declares them for both libraries): opening and closing one session hold the
// table's lock and that session's (asserted); closing them all holds the
// table's and takes each session's in turn.
// Declared again for the analysis, which reads the lock they need here.
// NOLINTBEGIN(readability-redundant-declaration)
namespace token {
CK_RV roomForSession() REQUIRES(tablelock);
Session& addSession(CK_SESSION_HANDLE& hSession, CK_FLAGS flags) REQUIRES(tablelock);
void removeSession(CK_SESSION_HANDLE hSession) REQUIRES(tablelock);
void removeSessions() REQUIRES(tablelock);
}  // namespace token
// NOLINTEND(readability-redundant-declaration)
// The same where the table's lock is not held: in a forked child, the only
// thread, and where the application's LockMutex refused it.
void removeSessionsWithoutTable();

// ---- random.cpp: C_GenerateRandom's queue -------------------------------------------

// In a forked child: no request queued, nobody drawing.
void freshRandom();
// C_GenerateRandom's work, for a caller holding the lock of session
// `hSession` (in the table; asserted): its request queued and answered once
// drawn, by this thread or another, holding the random lock.
CK_RV queueRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen);
// C_SeedRandom's, for a caller holding the session's lock and the random one.
CK_RV seedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) REQUIRES(randomlock);
// Around fork(): waits until no thread of the front is inside the C library's
// rand() or srand(), and keeps them out until the fork is done, whatever the
// random lock's LockMutex answered, so that no child inherits the C library's
// lock held.
void holdRandForFork();
void releaseRandAfterFork();

// ---- sessions.cpp: what a decided call hands back ---------------------------------
// A restart or a removal that the schedule decides in a call (dropSessions)
// needs the table's lock and every session's, and the call holds its own
// session's: the front closes the sessions once the call has given back its
// locks, before it returns. A decided logout is done at once under the login's
// lock, but for a call holding the random lock, which comes after it.

// Threads with something handed back: a call's end looks at its own only
// while there is any, so that a process without a schedule pays one load.
extern std::atomic<std::uint32_t> requested;
// This thread's call has handed back something to carry out.
bool requestsPending();
// Carries it out: the table's lock, each session's in turn, the login's.
void carryOutRequests() EXCLUDES(tablelock, loginlock);
// The end of every entry point: what the call handed back, carried out.
inline CK_RV finished(CK_RV rv)
{
    if (requested.load(std::memory_order_relaxed) != 0 && requestsPending())
        carryOutRequests();
    return rv;
}

// The trace and answer of a call whose lock could not be taken: `inner` is the
// token's entry point that the call is for.
CK_RV lockFailed(void (*inner)(), CK_RV rv);

// ---- calls under locks -------------------------------------------------------------

// Answers body() run holding `order`'s locks, taken in the order given;
// `inner`, the token's entry point that the call is for, names it in the
// trace when one cannot be taken. For a call within an entry point that holds
// locks already (what it hands back is carried out when that one ends).
template <std::size_t N, class Inner, class Body>
CK_RV locked(Inner inner, Lock* const (&order)[N], Body body) NO_THREAD_SAFETY_ANALYSIS
{
    Held held[N];
    for (std::size_t i = 0; i < N; ++i) {
        if (order[i] == nullptr) {
            held[i] = {nullptr, nullptr, nullptr, nullptr};
            continue;
        }
        if (const CK_RV rv = acquire(*order[i], held[i]); rv != CKR_OK) {
            while (i > 0)
                if (held[--i].lock != nullptr)
                    release(held[i]);
            return lockFailed(reinterpret_cast<void (*)()>(inner), rv);
        }
    }
    const CK_RV rv = body();
    for (std::size_t i = N; i > 0; --i)
        if (held[i - 1].lock != nullptr)
            release(held[i - 1]);
    return rv;
}

// An entry point's work under its locks, and then what it handed back.
template <std::size_t N, class Inner, class Body>
CK_RV holding(Inner inner, Lock* const (&order)[N], Body body)
{
    return finished(locked(inner, order, body));
}

// A call of the token's `inner` that reads only what never changes, or what
// the token keeps in atomics: no lock.
template <class... Args>
CK_RV unlocked(CK_RV (*inner)(Args...), std::type_identity_t<Args>... args)
{
    return finished(inner(args...));
}

// A call of the token's `inner` for the caller's session, holding that
// session's lock and then `also` (none for a handle outside the table).
template <class... Args>
CK_RV bySession(Lock* also, CK_RV (*inner)(CK_SESSION_HANDLE, Args...), CK_SESSION_HANDLE hSession,
                std::type_identity_t<Args>... args)
{
    Lock* const order[] = {sessionLock(hSession), also};
    return holding(inner, order, [&] { return inner(hSession, args...); });
}
