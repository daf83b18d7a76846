// SPDX-License-Identifier: MIT
// What the front's units share. The front is the token for threads, many
// sessions and fork: each of its entry points writes its trace line, takes
// the one lock, makes the caller's session the token's one session, calls
// exactly one of the token's entry points, and unlocks.
#pragma once

#include "velmorvault/internal.hpp"

#include <type_traits>

// The token's entry points, under the names the front's copy of the token has:
// the assembler's names, as the renaming gives them, with no prefix of the
// platform's (32-bit Windows puts "_" before C names).
#define VELMORVAULT_INNER_DECLARATION(name) extern "C" decltype(name) inner_##name __asm__("inner_" #name);
VELMORVAULT_FUNCTIONS(VELMORVAULT_INNER_DECLARATION)

// ---- lock.cpp: the one lock --------------------------------------------------

// What a call's lock() took, for its unlock() to release: the application's
// mutex with its UnlockMutex, or (mutex null) the OS lock; and the thread's
// cancelability before it, which unlock() gives back.
struct Held {
    void* mutex;
    CK_UNLOCKMUTEX unlockMutex;
    int cancel;
};

// Takes the lock: the OS's fair lock, or the application's mutex while it gave
// its own. The application's LockMutex may fail, and its answer is the call's
// (nothing is held then). From lock() to unlock() the thread cannot be
// cancelled (POSIX).
CK_RV lock(Held& held);
void unlock(const Held& held);
// For C_Initialize, holding the lock, before it changes anything: what the
// arguments ask for is made ready. A partial set of callbacks is
// CKR_ARGUMENTS_BAD; CreateMutex's failure is passed on.
CK_RV prepareLock(Locking locking, const void* pInitArgs);
// Its last step, still holding the lock: that lock is the lock of every later call.
void adoptLock();
// For C_Finalize, holding the lock, as its last step: the OS lock is the lock
// again, and `held`, the call's lock, becomes it. The application's mutex is
// destroyed once no call can reach it.
void dropLock(Held& held);
#ifndef _WIN32
// The fork handlers: the forking thread holds the lock across fork(), unless
// the application's LockMutex refuses, when the fork goes ahead without it.
// The parent then lets it go; the child starts with a fresh OS lock (the
// parent's mutexes are not the child's).
void holdForFork();
void releaseInParent();
void freshLock();
#endif

// ---- entry.cpp: the trace of a call -------------------------------------------

// The name, as the trace writes it, of the token's entry point `inner`.
const char* traceName(void (*inner)());

// Every call of the front writes its trace line before it takes the lock (the
// token inside the front writes none): a line that waits for its reader then
// holds up no other thread.
template <class Inner>
void traceCall(Inner inner)
{
    if (traceWanted())
        traceLine(traceName(reinterpret_cast<void (*)()>(inner)));
}

// ---- sessions.cpp: the front's sessions in the token's one session ------------

// Handles 1 .. maxsessions, the lowest free one first, so runs repeat.
constexpr CK_ULONG maxsessions = 64;

// The token's handle for the caller's `hSession`: the one session, with that
// session's record made current, or an invalid handle for one that is not open.
CK_SESSION_HANDLE select(CK_SESSION_HANDLE hSession);
CK_ULONG openSessions();
// Every session gone, with nothing kept of them.
void forgetSessions();

// ---- calls under the lock ------------------------------------------------------

// Answers body() run under the lock, after the trace of `inner`, the token's
// entry point that the call is for. A body that takes the Held is given the
// call's lock (C_Finalize changes it).
template <class Inner, class Body>
CK_RV locked(Inner inner, Body body)
{
    traceCall(inner);
    Held held;
    if (const CK_RV rv = lock(held); rv != CKR_OK)
        return rv;
    CK_RV rv;
    if constexpr (std::is_invocable_v<Body, Held&>)
        rv = body(held);
    else
        rv = body();
    unlock(held);
    return rv;
}

// A call of the token's `inner` under the lock.
template <class... Args>
CK_RV serialized(CK_RV (*inner)(Args...), std::type_identity_t<Args>... args)
{
    return locked(inner, [&] { return inner(args...); });
}

// A call of the token's `inner` for the caller's session, under the lock.
template <class... Args>
CK_RV bySession(CK_RV (*inner)(CK_SESSION_HANDLE, Args...), CK_SESSION_HANDLE hSession,
                std::type_identity_t<Args>... args)
{
    return locked(inner, [&] { return inner(select(hSession), args...); });
}
