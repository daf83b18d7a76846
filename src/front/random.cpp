// SPDX-License-Identifier: MIT
// Random bytes for many sessions from the one rand() sequence of the process.
// The sequence is serial by nature; what costs is moving the C library's state
// (and the lock) from core to core with every call. So a call queues its
// request, and one thread at a time, the combiner, draws for every request
// queued so far, in the order they came, holding the random lock.
// On Windows msvcrt's sequence is each thread's own: each call draws its own
// thread's, and there is nothing to combine.
#include "front/front.hpp"

#ifdef _WIN32

void freshRandom() {}
void holdRandForFork() {}
void releaseRandAfterFork() {}

CK_RV seedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
{
    return inner_C_SeedRandom(hSession, pSeed, ulSeedLen);
}

CK_RV queueRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen)
{
    Held held = {};
    if (CK_RV refused = CKR_OK; !take(randomlock, held, refused))
        return lockFailed(reinterpret_cast<void (*)()>(inner_C_GenerateRandom), refused);
    const CK_RV rv = inner_C_GenerateRandom(hSession, RandomData, ulRandomLen);
    give(randomlock, held);
    return rv;
}

#else

#include <sched.h>

namespace {

// A session's request: its caller holds the session's lock, so it is the only
// writer of its fields until it is done.
struct alignas(64) Request {
    std::atomic<bool> done{false};
    CK_BYTE_PTR out = nullptr;
    CK_ULONG len = 0;
    CK_RV rv = CKR_OK;
};
Request requests[maxsessions];

// The queue: ticket t names the session in ring[t % maxsessions] once its
// sequence number is t + 1. A session has at most one request queued, so
// the ring never holds more than maxsessions.
struct alignas(64) Slot {
    std::atomic<std::uint32_t> sequence{0};
    CK_SESSION_HANDLE session = 0;
};
Slot ring[maxsessions];
alignas(64) std::atomic<std::uint32_t> queued{0};
alignas(64) std::atomic<std::uint32_t> served{0};
alignas(64) std::atomic<bool> combining{false};

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void yieldBriefly()
{
    (void)sched_yield();
}

// The C library's rand() and srand() take its lock of their own. A fork's
// handler cannot always take the random lock (the application's LockMutex
// may fail), so the front's callers of rand() pass this gate, which the
// fork's handler closes and which answers to nothing of the application's.
alignas(64) std::atomic<std::uint32_t> drawing{0};
alignas(64) std::atomic<bool> forking{false};

void enterRand()
{
    for (;;) {
        drawing.fetch_add(1);
        if (!forking.load())
            return;
        drawing.fetch_sub(1);
        while (forking.load())
            relax();
    }
}

void leaveRand()
{
    drawing.fetch_sub(1);
}

// Draws for every request queued when it starts, in order, holding the random
// lock (for as long as those draws take, so that a fork, which waits for the
// lock, waits no longer); a lock that cannot be taken is every one of those
// calls' answer.
void combine() NO_THREAD_SAFETY_ANALYSIS  // the random lock, when its LockMutex allows
{
    Held held = {};
    const CK_RV taken = acquire(randomlock, held);
    enterRand();
    const std::uint32_t end = queued.load();
    std::uint32_t t = served.load(std::memory_order_relaxed);
    for (; t != end; ++t) {
        Slot& slot = ring[t % maxsessions];
        while (slot.sequence.load(std::memory_order_acquire) != t + 1)
            relax();
        const CK_SESSION_HANDLE h = slot.session;
        Request& r = requests[h - 1];
        r.rv = taken == CKR_OK ? inner_C_GenerateRandom(h, r.out, r.len)
                                : lockFailed(reinterpret_cast<void (*)()>(inner_C_GenerateRandom), taken);
        r.done.store(true, std::memory_order_release);
    }
    served.store(t, std::memory_order_relaxed);
    leaveRand();
    if (taken == CKR_OK)
        release(held);
}

}  // namespace

void freshRandom()
{
    for (Request& r : requests)
        r.done.store(false);
    for (Slot& s : ring)
        s.sequence.store(0);
    queued.store(0);
    served.store(0);
    combining.store(false);
    drawing.store(0);
    forking.store(false);
}

void holdRandForFork()
{
    forking.store(true);
    while (drawing.load() != 0)
        relax();
}

void releaseRandAfterFork()
{
    forking.store(false);
}

CK_RV seedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
{
    enterRand();
    const CK_RV rv = inner_C_SeedRandom(hSession, pSeed, ulSeedLen);
    leaveRand();
    return rv;
}

CK_RV queueRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen)
{
    assertHeld(*sessionLock(hSession));
    Request& r = requests[hSession - 1];
    r.out = RandomData;
    r.len = ulRandomLen;
    r.done.store(false, std::memory_order_relaxed);
    const std::uint32_t ticket = queued.fetch_add(1);
    Slot& slot = ring[ticket % maxsessions];
    slot.session = hSession;
    slot.sequence.store(ticket + 1, std::memory_order_release);
    for (int spun = 0; !r.done.load(std::memory_order_acquire); ++spun) {
        if (!combining.load(std::memory_order_relaxed) && !combining.exchange(true, std::memory_order_acquire)) {
            combine();
            combining.store(false, std::memory_order_release);
            continue;
        }
        if (spun < 4000) {
            relax();
        } else {
            yieldBriefly();
        }
    }
    return r.rv;
}

#endif
