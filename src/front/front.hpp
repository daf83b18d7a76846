// SPDX-License-Identifier: MIT
// What the front's units share. The front is the token for threads, many
// sessions and fork: each of its entry points takes the one lock, calls exactly
// one of the token's entry points with the caller's session (so the trace stays
// one line a call), and unlocks. The token's rules work on the session that the
// front's table holds for the handle.
#pragma once

#include "velmorvault/internal.hpp"

#include <type_traits>

// The token's entry points, under the names the front's copy of the token has:
// the assembler's names, as the renaming gives them, with no prefix of the
// platform's (32-bit Windows puts "_" before C names).
#define VELMORVAULT_INNER_DECLARATION(name) extern "C" decltype(name) inner_##name __asm__("inner_" #name);
VELMORVAULT_FUNCTIONS(VELMORVAULT_INNER_DECLARATION)

// ---- lock.cpp: the one lock --------------------------------------------------

// Takes the lock: the OS mutex, or the application's while it gave its own.
// The application's LockMutex may fail, and its answer is the call's.
CK_RV lock();
void unlock();
// For C_Initialize, under the lock: what the arguments ask for becomes the
// lock of every call from adoptLock() on. A partial set of callbacks is
// CKR_ARGUMENTS_BAD; CreateMutex's failure is passed on.
CK_RV prepareLock(Locking locking, const void* pInitArgs);
void adoptLock();
// For C_Finalize, once unlocked: the application's mutex is destroyed.
void dropLock();
// In a forked child: a fresh OS mutex; the parent's mutexes are not the child's.
void freshLock();
// The trace and answer of a call whose lock could not be taken: `inner` is the
// token's entry point that the call is for.
CK_RV lockFailed(void (*inner)(), CK_RV rv);

// ---- sessions.cpp: the session table ----------------------------------------------

// Handles 1 .. maxsessions, the lowest free one first, so runs repeat.
constexpr CK_ULONG maxsessions = 64;

// ---- calls under the lock ------------------------------------------------------

// Answers body() run under the lock; `inner`, the token's entry point that the
// call is for, names it in the trace when the lock cannot be taken.
template <class Inner, class Body>
CK_RV locked(Inner inner, Body body)
{
    if (const CK_RV rv = lock(); rv != CKR_OK)
        return lockFailed(reinterpret_cast<void (*)()>(inner), rv);
    const CK_RV rv = body();
    unlock();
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
    return locked(inner, [&] { return inner(hSession, args...); });
}
