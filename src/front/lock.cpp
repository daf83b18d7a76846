// SPDX-License-Identifier: MIT
// The front's locks: the OS's lock (oslock.cpp) for each, or the mutex the
// application's callbacks make for it.
#include "front/front.hpp"
#include "velmorvault/platform.hpp"

#ifdef VELMORVAULT_LOCKDEP
#include <cstdio>
#include <cstdlib>
#endif

using namespace token;

namespace {

// The application's lock functions, from the C_Initialize that gave them;
// stored before the mutexes are published. A held lock keeps the unlock
// function it was taken with.
std::atomic<CK_LOCKMUTEX> lockmutex{nullptr};
std::atomic<CK_UNLOCKMUTEX> unlockmutex{nullptr};
std::atomic<CK_DESTROYMUTEX> destroymutex{nullptr};
// Calls between taking an application's mutex and giving it back, counted
// for the generation of mutexes they took one of (each C_Initialize that
// adopts the application's mutexes starts the next): C_Finalize destroys its
// generation's mutexes once no call counts in it, whatever the calls of a
// later generation do. A generation's counter is used again four generations
// on; its C_Finalize has waited for it by then unless four C_Initialize and
// C_Finalize pairs of other threads overtook that wait.
constexpr std::uint32_t generations = 4;
std::atomic<std::uint32_t> appcalls[generations] = {};
std::atomic<std::uint32_t> generation{0};  // the present one's, mod generations

// The token's entry points with their trace names, for a call that never
// reaches one.
struct Named {
    void (*inner)();
    Site site;
};
#define VELMORVAULT_NAMED(name) {reinterpret_cast<void (*)()>(inner_##name), Site::name},
const Named names[] = {VELMORVAULT_FUNCTIONS(VELMORVAULT_NAMED)};

// Which thread holds a lock, for assertHeld: the address of a mark of the thread's own.
#ifdef VELMORVAULT_LOCKDEP
thread_local const char threadmark = 0;
void noteHeld(Lock& l)
{
    l.holder.store(&threadmark, std::memory_order_relaxed);
}
void noteReleased(Lock& l)
{
    l.holder.store(nullptr, std::memory_order_relaxed);
}
#else
void noteHeld(Lock&) {}
void noteReleased(Lock&) {}
#endif

template <class Each>
void everyLock(Each each)
{
    for (Lock& l : sessionlocks)
        each(l);
    each(loginlock);
    each(randomlock);
    each(faultlock);
    each(tablelock);
}

// Changes the kind of every lock but the table's, each while holding it, and
// then the table's, which the caller holds.
template <class Change>
void changeLocks(Change change) REQUIRES(tablelock)
{
    everyLock([&](Lock& l) {
        Held held;
        CK_RV refused = CKR_OK;
        if (&l == &tablelock || !take(l, held, refused)) {
            change(l);
            return;
        }
        change(l);
        give(l, held);
    });
}

}  // namespace

Lock tablelock;
Lock loginlock;
Lock randomlock;
Lock faultlock;
Lock sessionlocks[maxsessions];

Lock* sessionLock(CK_SESSION_HANDLE hSession)
{
    return hSession >= 1 && hSession <= maxsessions ? &sessionlocks[hSession - 1] : nullptr;
}

namespace {

// The schedule's lock is taken last and held for a count or a decision alone,
// so one thread holds it at a time, and what it took is kept here.
Held faultheld = {};

}  // namespace

// Taken in one function and given back in another, as the token's
// decisions need; the analysis sees only the front's own code.
bool token::lockFaults() NO_THREAD_SAFETY_ANALYSIS
{
    Held held = {};
    if (acquire(faultlock, held) != CKR_OK)
        return false;
    faultheld = held;
    return true;
}

void token::unlockFaults() NO_THREAD_SAFETY_ANALYSIS
{
    release(faultheld);
}

#ifdef VELMORVAULT_LOCKDEP
void assertHeld(const Lock& l)
{
    if (l.holder.load(std::memory_order_relaxed) == &threadmark)
        return;
    std::fputs("VelmorVault: a lock that the caller must hold is not held\n", stderr);
    std::abort();
}
#endif

CK_RV lockFailed(void (*inner)(), CK_RV rv)
{
    for (const Named& n : names)
        if (n.inner == inner)
            (void)enter(n.site, Guard::none);
    return rv;
}

// The kind of a lock changes only while its holder holds it, so a taker checks
// after taking that the lock is still of the kind it took, and takes again if not.
CK_RV acquire(Lock& l, Held& held) NO_THREAD_SAFETY_ANALYSIS
{
    for (;;) {
        void* const app = l.app.load(std::memory_order_acquire);
        if (app == nullptr) {
            osAcquire(l.os);
            if (l.app.load(std::memory_order_acquire) == nullptr) {
                held = {&l, nullptr, nullptr, nullptr};
                noteHeld(l);
                return CKR_OK;
            }
            osRelease(l.os);
            continue;
        }
        // The generation is read after the mutex and confirmed after it: a
        // mutex still the lock's once counted is of the generation counted.
        std::atomic<std::uint32_t>& calls = appcalls[generation.load()];
        calls.fetch_add(1);
        if (l.app.load() != app) {
            calls.fetch_sub(1);
            continue;
        }
        const CK_UNLOCKMUTEX unlock = unlockmutex.load();
        if (const CK_RV rv = lockmutex.load()(app); rv != CKR_OK) {
            calls.fetch_sub(1);
            return rv;
        }
        if (l.app.load(std::memory_order_acquire) != app) {
            (void)unlock(app);
            calls.fetch_sub(1);
            continue;
        }
        held = {&l, app, unlock, &calls};
        noteHeld(l);
        return CKR_OK;
    }
}

void release(const Held& held)
{
    noteReleased(*held.lock);
    if (held.app == nullptr) {
        osRelease(held.lock->os);
        return;
    }
    (void)held.unlock(held.app);
    held.calls->fetch_sub(1);
}

CK_RV prepareLocks(Locking locking, const void* pInitArgs, AppMutexes& made)
{
    made = {};
    switch (locking) {
    case Locking::partial:
    case Locking::partialos:
        return CKR_ARGUMENTS_BAD;
    case Locking::none:
    case Locking::os:
    case Locking::both:  // either may be used: the OS's locks need no callback
        return CKR_OK;
    case Locking::callbacks: {
        const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
        made.args = *args;
        made.generation = (generation.load() + 1) % generations;
        for (void*& m : made.mutexes) {
            if (const CK_RV rv = args->CreateMutex(&m); rv != CKR_OK) {
                m = nullptr;
                destroyLocks(made);
                return rv;
            }
            ++made.count;
        }
        return CKR_OK;
    }
    }
    return CKR_GENERAL_ERROR;  // not reached: the switch covers every kind
}

void adoptLocks(const AppMutexes& made)
{
    if (made.count == 0)
        return;
    lockmutex.store(made.args.LockMutex);
    unlockmutex.store(made.args.UnlockMutex);
    destroymutex.store(made.args.DestroyMutex);
    generation.store(made.generation);
    std::size_t i = 0;
    changeLocks([&](Lock& l) { l.app.store(made.mutexes[i++], std::memory_order_release); });
}

bool dropLocks(AppMutexes& dropped)
{
    dropped = {};
    if (tablelock.app.load() == nullptr)
        return false;
    dropped.args.DestroyMutex = destroymutex.load();
    dropped.generation = generation.load();
    changeLocks([&](Lock& l) { dropped.mutexes[dropped.count++] = l.app.exchange(nullptr); });
    return true;
}

void destroyLocks(const AppMutexes& made)
{
    // A call that took one of them before it was dropped gives it back first.
    while (appcalls[made.generation].load() != 0)
        pauseBriefly();
    for (std::size_t i = 0; i < made.count; ++i)
        if (made.mutexes[i] != nullptr)
            (void)made.args.DestroyMutex(made.mutexes[i]);
}

void freshLocks()
{
    for (std::atomic<std::uint32_t>& calls : appcalls)
        calls.store(0);
    everyLock([](Lock& l) {
        freshOsLock(l.os);
        l.app.store(nullptr);
    });
}

bool holdForFork(Held (&held)[forklocks])
{
    Lock* const order[forklocks] = {&tablelock, &loginlock, &randomlock};
    for (std::size_t i = 0; i < forklocks; ++i)
        if (acquire(*order[i], held[i]) != CKR_OK)
            held[i] = {nullptr, nullptr, nullptr, nullptr};
    holdRandForFork();
    return true;
}

void releaseAfterFork(const Held (&held)[forklocks])
{
    releaseRandAfterFork();
    for (std::size_t i = forklocks; i > 0; --i)
        if (held[i - 1].lock != nullptr)
            release(held[i - 1]);
}
