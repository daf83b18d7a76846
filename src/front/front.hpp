// SPDX-License-Identifier: MIT
// What the front's units share. The front is the token for threads, many
// sessions and fork: each of its entry points takes the locks that what it
// touches needs, calls exactly one of the token's entry points with the caller's
// session (so the trace stays one line a call), and gives them back. The
// token's rules work on the session that the front's table holds for the handle.
#pragma once

#include "velmorvault/internal.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// The token's entry points, under the names the front's copy of the token has:
// the assembler's names, as the renaming gives them, with no prefix of the
// platform's (32-bit Windows puts "_" before C names).
#define VELMORVAULT_INNER_DECLARATION(name) extern "C" decltype(name) inner_##name __asm__("inner_" #name);
VELMORVAULT_FUNCTIONS(VELMORVAULT_INNER_DECLARATION)

// ---- sessions.cpp: the session table ----------------------------------------------

// Handles 1 .. maxsessions, the lowest free one first, so runs repeat.
constexpr CK_ULONG maxsessions = 64;

// The handle the next open gives, or CK_INVALID_HANDLE while the table is
// full; for a caller that holds the table's lock.
CK_SESSION_HANDLE nextHandle();

// ---- lock.cpp: the locks ---------------------------------------------------------
// The session table (opening and closing) has a lock, each session has one for
// the work of its calls, and the login and the C library's random sequence have
// one each. A call takes them in that order: table, session, login, random.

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
struct alignas(64) Lock {
    OsLock os;
    std::atomic<void*> app{nullptr};
};
// What acquire() took; release() gives back exactly that.
struct Held {
    Lock* lock;
    void* app;
    CK_UNLOCKMUTEX unlock;  // the application's, for its mutex
};

extern Lock tablelock;
extern Lock loginlock;
extern Lock randomlock;
extern Lock faultlock;  // the fault schedule's, taken last
extern Lock sessionlocks[maxsessions];
constexpr std::size_t locks = maxsessions + 4;

// The lock of session `hSession`, or null for a handle outside the table.
Lock* sessionLock(CK_SESSION_HANDLE hSession);

// Takes `l`: its OS lock, or the application's mutex. The application's
// LockMutex may fail, and its answer is then the call's.
CK_RV acquire(Lock& l, Held& held);
void release(const Held& held);

// The application's mutexes for every lock, and the functions that made them.
struct AppMutexes {
    CK_C_INITIALIZE_ARGS args;
    void* mutexes[locks];
    std::size_t count;
};
// For C_Initialize: the application's mutexes that the arguments ask for (none
// for OS locking). A partial set of callbacks is CKR_ARGUMENTS_BAD; a failing
// CreateMutex is passed on, with the mutexes made before it destroyed.
CK_RV prepareLocks(token::Locking locking, const void* pInitArgs, AppMutexes& made);
// Makes them the locks' mutexes, each lock's while holding it; the caller
// holds the table's lock, of the OS's kind.
void adoptLocks(const AppMutexes& made);
// For C_Finalize, holding the table's lock: the locks become the OS's again,
// each while held, and `dropped` the mutexes to destroy; false when they
// already were the OS's.
bool dropLocks(AppMutexes& dropped);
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
bool holdForFork(Held (&held)[forklocks]);
void releaseAfterFork(const Held (&held)[forklocks]);

// ---- random.cpp: C_GenerateRandom's queue -------------------------------------------

// In a forked child: no request queued, nobody drawing.
void freshRandom();

// The trace and answer of a call whose lock could not be taken: `inner` is the
// token's entry point that the call is for.
CK_RV lockFailed(void (*inner)(), CK_RV rv);

// ---- calls under locks -------------------------------------------------------------

// Answers body() run holding `held`'s locks, taken in the order given; `inner`,
// the token's entry point that the call is for, names it in the trace when one
// cannot be taken.
template <std::size_t N, class Inner, class Body>
CK_RV holding(Inner inner, Lock* const (&order)[N], Body body)
{
    Held held[N];
    for (std::size_t i = 0; i < N; ++i) {
        if (order[i] == nullptr) {
            held[i] = {nullptr, nullptr, nullptr};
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

// A call of the token's `inner` that reads only what never changes, or what
// the token keeps in atomics: no lock.
template <class... Args>
CK_RV unlocked(CK_RV (*inner)(Args...), std::type_identity_t<Args>... args)
{
    return inner(args...);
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
