// SPDX-License-Identifier: MIT
// The one lock: a fair OS lock, or the mutex the application's callbacks make.
// Which of the two it is changes only while the changing call holds the lock,
// every unlock releases what its lock took, and the application's mutex is
// destroyed only once no call can reach it any more.
#include "front/front.hpp"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// windows.h's name for CreateMutexA would rename the application's callback.
#undef CreateMutex
#else
#include <pthread.h>
#endif

#include <atomic>

namespace {

// The OS's mutex and condition variable: an SRW lock on Windows, pthreads
// elsewhere. Cancellation (POSIX only) is off from lock() to unlock(): no wait
// of the lock's and nothing done under it is a cancellation point, so a
// cancelled thread never leaves the lock held or its ticket unserved.
#ifdef _WIN32
using Mutex = SRWLOCK;
using Condition = CONDITION_VARIABLE;
#define VELMORVAULT_MUTEX_INIT SRWLOCK_INIT
#define VELMORVAULT_CONDITION_INIT CONDITION_VARIABLE_INIT
void take(Mutex& m) { AcquireSRWLockExclusive(&m); }
void give(Mutex& m) { ReleaseSRWLockExclusive(&m); }
void sleepOn(Condition& c, Mutex& m) { (void)SleepConditionVariableSRW(&c, &m, INFINITE, 0); }
void wakeAll(Condition& c) { WakeAllConditionVariable(&c); }
int noCancel() { return 0; }
void restoreCancel(int) {}
#else
using Mutex = pthread_mutex_t;
using Condition = pthread_cond_t;
#define VELMORVAULT_MUTEX_INIT PTHREAD_MUTEX_INITIALIZER
#define VELMORVAULT_CONDITION_INIT PTHREAD_COND_INITIALIZER
void take(Mutex& m) { (void)pthread_mutex_lock(&m); }
void give(Mutex& m) { (void)pthread_mutex_unlock(&m); }
void sleepOn(Condition& c, Mutex& m) { (void)pthread_cond_wait(&c, &m); }
void wakeAll(Condition& c) { (void)pthread_cond_broadcast(&c); }
int noCancel()
{
    int old = PTHREAD_CANCEL_ENABLE;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    return old;
}
void restoreCancel(int old) { (void)pthread_setcancelstate(old, nullptr); }
#endif

struct Turn {
    Condition c = VELMORVAULT_CONDITION_INIT;
};

// A waiter spins this many times (about 150 µs) before it sleeps: a sleep and
// a wake-up take longer than a short call, and a ticket lock whose waiters
// slept would hand itself on at the pace of wake-ups, idle while each next
// holder woke. For the same reason an unlock wakes every sleeper, to spin again.
constexpr int spins = 4000;

inline void pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The OS lock is a ticket lock: calls hold it in the order in which they drew
// their tickets, so a waiter waits for the calls ahead of it and no longer.
// The rest is read and written under `guard`, which is held only for a few
// steps at a time and never while an application's callback runs, and is the
// mutex of the condition variables.
struct State {
    std::atomic<unsigned long> next{0};      // the ticket that the next call draws
    std::atomic<unsigned long> serving{0};   // the ticket that holds the OS lock
    std::atomic<unsigned long> sleepers{0};  // waiters asleep, or about to be
    Mutex guard = VELMORVAULT_MUTEX_INIT;
    Turn turn;  // `serving` moved on
    // The lock is the application's mutex (app: written under the guard and
    // by the holder of the lock alone); its functions, and the calls that may
    // still lock or unlock it (users, the holder included).
    std::atomic<bool> app{false};
    CK_C_INITIALIZE_ARGS callbacks = {};
    void* appmutex = nullptr;
    unsigned long users = 0;
    Turn drained;  // users fell to 0
    // Made by prepareLock, the lock from adoptLock on.
    bool nextapp = false;
    CK_C_INITIALIZE_ARGS nextcallbacks = {};
    void* nextmutex = nullptr;
};
State state;

// Waits for the OS lock's turn of `ticket`: spinning first, then asleep until
// an unlock wakes it. Sleepers count themselves before they look at `serving`
// and an unlock looks at them after it moves it on, so no wake-up is lost.
void acquire(unsigned long ticket)
{
    for (;;) {
        for (int i = 0; i < spins; ++i) {
            if (state.serving.load(std::memory_order_acquire) == ticket)
                return;
            pause();
        }
        take(state.guard);
        state.sleepers.fetch_add(1);
        if (state.serving.load() != ticket)
            sleepOn(state.turn.c, state.guard);
        state.sleepers.fetch_sub(1);
        give(state.guard);
    }
}

// The OS lock to the next ticket.
void release()
{
    state.serving.fetch_add(1);
    if (state.sleepers.load() == 0)
        return;
    take(state.guard);
    wakeAll(state.turn.c);
    give(state.guard);
}

// With the guard held: a call done with the application's mutex.
void leave()
{
    if (--state.users == 0)
        wakeAll(state.drained.c);
}

}  // namespace

CK_RV lock(Held& held)
{
    held = {nullptr, nullptr, noCancel()};
    for (;;) {
        if (!state.app.load()) {
            acquire(state.next.fetch_add(1));
            // The kind changes only under the lock, and this call holds the OS lock.
            if (!state.app.load())
                return CKR_OK;
            release();  // it became the application's while this call waited
            continue;
        }
        take(state.guard);
        if (!state.app.load()) {
            give(state.guard);
            continue;
        }
        ++state.users;
        const CK_LOCKMUTEX lockMutex = state.callbacks.LockMutex;
        held.mutex = state.appmutex;
        held.unlockMutex = state.callbacks.UnlockMutex;
        give(state.guard);
        const CK_RV rv = lockMutex(held.mutex);
        // Still the lock, as it changes only under itself: this call holds it.
        if (rv == CKR_OK && state.app.load())
            return CKR_OK;
        // Refused, or C_Finalize made the OS lock the lock while this call waited.
        if (rv == CKR_OK)
            (void)held.unlockMutex(held.mutex);
        take(state.guard);
        leave();
        give(state.guard);
        held.mutex = nullptr;
        held.unlockMutex = nullptr;
        if (rv != CKR_OK) {
            restoreCancel(held.cancel);
            return rv;
        }
    }
}

void unlock(const Held& held)
{
    if (held.mutex != nullptr) {
        (void)held.unlockMutex(held.mutex);
        take(state.guard);
        leave();
        give(state.guard);
    } else {
        release();
    }
    restoreCancel(held.cancel);
}

CK_RV prepareLock(Locking locking, const void* pInitArgs)
{
    state.nextapp = false;
    switch (locking) {
    case Locking::partial:
    case Locking::partialos:
        return CKR_ARGUMENTS_BAD;
    case Locking::none:
    case Locking::os:
    case Locking::both:  // either may be used: the OS lock needs no callback
        return CKR_OK;
    case Locking::callbacks: {
        const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
        void* mutex = nullptr;
        if (const CK_RV rv = args->CreateMutex(&mutex); rv != CKR_OK)
            return rv;
        state.nextcallbacks = *args;
        state.nextmutex = mutex;
        state.nextapp = true;
        return CKR_OK;
    }
    }
    return CKR_GENERAL_ERROR;  // not reached: the switch covers every kind
}

void adoptLock()
{
    take(state.guard);
    if (state.nextapp) {
        state.callbacks = state.nextcallbacks;
        state.appmutex = state.nextmutex;
        state.app.store(true);
    }
    state.nextapp = false;
    state.nextmutex = nullptr;
    give(state.guard);
}

// The call takes the OS lock too before the kind changes, so that no call
// holds the OS lock beside it; then it lets the application's mutex go, waits
// until every call that read it is done with it, and only then destroys it.
// Those calls find the OS lock held by this one and queue behind it.
void dropLock(Held& held)
{
    if (held.mutex == nullptr)
        return;
    acquire(state.next.fetch_add(1));
    take(state.guard);
    state.app.store(false);
    give(state.guard);
    (void)held.unlockMutex(held.mutex);
    take(state.guard);
    leave();
    while (state.users != 0)
        sleepOn(state.drained.c, state.guard);
    const CK_DESTROYMUTEX destroyMutex = state.callbacks.DestroyMutex;
    void* const mutex = state.appmutex;
    state.appmutex = nullptr;
    give(state.guard);
    (void)destroyMutex(mutex);
    held.mutex = nullptr;
    held.unlockMutex = nullptr;
}

#ifndef _WIN32

namespace {

// The lock that the forking thread took for fork(), and that thread.
Held forkheld = {};
std::atomic<pthread_t> forker{};
bool forking()
{
    return pthread_equal(forker.load(), pthread_self()) != 0;
}

}  // namespace

void holdForFork()
{
    Held held;
    if (lock(held) != CKR_OK)
        return;  // the application's LockMutex refused: the fork goes ahead
    forkheld = held;
    forker.store(pthread_self());
}

void releaseInParent()
{
    if (!forking())
        return;
    forker.store(pthread_t{});
    unlock(forkheld);
}

void freshLock()
{
    const State fresh;
    state.next.store(0);
    state.serving.store(0);
    state.sleepers.store(0);
    state.guard = fresh.guard;
    state.turn = fresh.turn;
    state.app.store(false);
    state.callbacks = {};
    state.appmutex = nullptr;
    state.users = 0;
    state.drained = fresh.drained;
    state.nextapp = false;
    state.nextmutex = nullptr;
    if (forking())
        restoreCancel(forkheld.cancel);
    forker.store(pthread_t{});
}

#endif
