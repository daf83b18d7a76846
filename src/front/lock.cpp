// SPDX-License-Identifier: MIT
// The one lock: an OS mutex, or the mutex the application's callbacks make.
#include "front/front.hpp"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// windows.h's name for CreateMutexA would rename the application's callback.
#undef CreateMutex
#else
#include <pthread.h>
#endif

namespace {

// The OS's mutex: an SRW lock on Windows, a pthread mutex elsewhere.
#ifdef _WIN32
SRWLOCK osmutex = SRWLOCK_INIT;
bool tryOsLock() { return TryAcquireSRWLockExclusive(&osmutex) != 0; }
bool osLock() { AcquireSRWLockExclusive(&osmutex); return true; }
void osUnlock() { ReleaseSRWLockExclusive(&osmutex); }
#else
pthread_mutex_t osmutex = PTHREAD_MUTEX_INITIALIZER;
bool tryOsLock() { return pthread_mutex_trylock(&osmutex) == 0; }
bool osLock() { return pthread_mutex_lock(&osmutex) == 0; }
void osUnlock() { (void)pthread_mutex_unlock(&osmutex); }
#endif
constexpr int spins = 1000;

inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The application's functions and mutex, from the C_Initialize that gave them
// (next) and from adoptLock on (app).
CK_C_INITIALIZE_ARGS callbacks = {};
void* nextmutex = nullptr;
bool nextapp = false;
void* appmutex = nullptr;
bool app = false;

// The token's entry points with their trace names, for a call that never
// reaches one.
struct Named {
    void (*inner)();
    const char* name;
};
#define VELMORVAULT_NAMED(name) {reinterpret_cast<void (*)()>(inner_##name), #name "()"},
const Named names[] = {VELMORVAULT_FUNCTIONS(VELMORVAULT_NAMED)};

}  // namespace

CK_RV lockFailed(void (*inner)(), CK_RV rv)
{
    for (const Named& n : names)
        if (n.inner == inner)
            (void)enter(n.name, Guard::none);
    return rv;
}

CK_RV lock()
{
    if (app)
        return callbacks.LockMutex(appmutex);
    // A call holds the lock for microseconds, less than a sleep and a wake-up
    // take: waiters that went to sleep at once would form a convoy, each
    // unlock waking the next. So a waiter tries for a while before it sleeps.
    for (int i = 0; i < spins; ++i) {
        if (tryOsLock())
            return CKR_OK;
        relax();
    }
    return osLock() ? CKR_OK : CKR_GENERAL_ERROR;
}

void unlock()
{
    if (app)
        (void)callbacks.UnlockMutex(appmutex);
    else
        osUnlock();
}

CK_RV prepareLock(Locking locking, const void* pInitArgs)
{
    nextapp = false;
    switch (locking) {
    case Locking::partial:
    case Locking::partialos:
        return CKR_ARGUMENTS_BAD;
    case Locking::none:
    case Locking::os:
    case Locking::both:  // either may be used: the OS mutex needs no callback
        return CKR_OK;
    case Locking::callbacks: {
        const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
        void* mutex = nullptr;
        if (const CK_RV rv = args->CreateMutex(&mutex); rv != CKR_OK)
            return rv;
        callbacks = *args;
        nextmutex = mutex;
        nextapp = true;
        return CKR_OK;
    }
    }
    return CKR_GENERAL_ERROR;  // not reached: the switch covers every kind
}

void adoptLock()
{
    app = nextapp;
    appmutex = nextmutex;
    nextapp = false;
    nextmutex = nullptr;
}

void dropLock()
{
    if (app)
        (void)callbacks.DestroyMutex(appmutex);
    app = false;
    appmutex = nullptr;
}

void freshLock()
{
#ifdef _WIN32
    osmutex = SRWLOCK_INIT;
#else
    const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    osmutex = fresh;
#endif
    app = false;
    appmutex = nullptr;
    nextapp = false;
    nextmutex = nullptr;
}
