// SPDX-License-Identifier: MIT
// The OS's lock of the front, in the manner of Go's sync.Mutex. Normally a taker
// may overtake the sleepers (barging): the thread that runs takes the lock at
// once, rather than handing it to a sleeper that has yet to be scheduled, which
// with more threads than cores left every call waiting for the scheduler. A
// sleeper that has waited over a millisecond turns the lock over to hand-off:
// arrivals queue behind the sleepers, and each release gives the lock to the
// first of them, until a sleeper that waited less, or the last, ends it.
#include "front/front.hpp"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

// The state word: held, a released sleeper (or a spinner) that will look at the
// lock so that a release need not wake another, the hand-off, and the sleepers.
constexpr std::uint32_t held = 1;
constexpr std::uint32_t woken = 2;
constexpr std::uint32_t handoff = 4;
constexpr std::uint32_t sleeper = 8;  // one sleeper in the count above the flags

constexpr std::uint64_t starvation = 1000000;  // ns waited before hand-off
constexpr int spinrounds = 4;                  // of 30 pauses: about what a short call takes
constexpr int pauses = 30;

inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

#ifdef _WIN32
static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));
SRWLOCK* channelLock(OsLock& l) { return reinterpret_cast<SRWLOCK*>(&l.channel[0]); }
CONDITION_VARIABLE* channelWait(OsLock& l) { return reinterpret_cast<CONDITION_VARIABLE*>(&l.channel[1]); }

// In double: 64-bit division would need libgcc's helpers on 32-bit Windows.
std::uint64_t nanoseconds()
{
    LARGE_INTEGER count, frequency;
    (void)QueryPerformanceCounter(&count);
    (void)QueryPerformanceFrequency(&frequency);
    return static_cast<std::uint64_t>(static_cast<double>(count.QuadPart) * 1e9 /
                                      static_cast<double>(frequency.QuadPart));
}

// The wait channel: a count of wake-ups, each taken by one sleeper.
void sleepOn(OsLock& l)
{
    AcquireSRWLockExclusive(channelLock(l));
    while (l.wakeups.load(std::memory_order_relaxed) == 0)
        (void)SleepConditionVariableSRW(channelWait(l), channelLock(l), INFINITE, 0);
    l.wakeups.fetch_sub(1, std::memory_order_acq_rel);
    ReleaseSRWLockExclusive(channelLock(l));
}

void wakeOne(OsLock& l)
{
    AcquireSRWLockExclusive(channelLock(l));
    l.wakeups.fetch_add(1, std::memory_order_acq_rel);
    ReleaseSRWLockExclusive(channelLock(l));
    WakeConditionVariable(channelWait(l));
}
#else
std::uint64_t nanoseconds()
{
    timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000 + static_cast<std::uint64_t>(now.tv_nsec);
}

// The wait channel: a count of wake-ups, each taken by one sleeper; the futex
// on it sleeps while it is 0 (no cancellation point).
void sleepOn(OsLock& l)
{
    for (;;) {
        std::uint32_t n = l.wakeups.load(std::memory_order_relaxed);
        while (n != 0)
            if (l.wakeups.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel))
                return;
        (void)syscall(SYS_futex, &l.wakeups, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
}

void wakeOne(OsLock& l)
{
    l.wakeups.fetch_add(1, std::memory_order_acq_rel);
    (void)syscall(SYS_futex, &l.wakeups, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
#endif

// Taking a lock that is held: spin a little while the holder runs, else sleep.
void acquireSlowly(OsLock& l)
{
    std::uint64_t since = 0;  // when this thread first slept
    bool starving = false;    // it has waited long: the next release hands over
    bool awake = false;       // it holds the woken flag
    int rounds = 0;
    std::uint32_t old = l.state.load(std::memory_order_relaxed);
    for (;;) {
        if ((old & (held | handoff)) == held && rounds < spinrounds) {
            // Spinning: a release then wakes no sleeper, as this thread will look.
            if (!awake && (old & woken) == 0 && old >= sleeper &&
                l.state.compare_exchange_weak(old, old | woken, std::memory_order_relaxed))
                awake = true;
            for (int i = 0; i < pauses; ++i)
                relax();
            ++rounds;
            old = l.state.load(std::memory_order_relaxed);
            continue;
        }
        std::uint32_t next = old;
        if ((old & handoff) == 0)
            next |= held;  // barging, unless the lock is being handed over
        if ((old & (held | handoff)) != 0)
            next += sleeper;
        if (starving && (old & held) != 0)
            next |= handoff;
        if (awake)
            next &= ~woken;
        if (!l.state.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_relaxed))
            continue;
        if ((old & (held | handoff)) == 0)
            return;  // taken
        if (since == 0)
            since = nanoseconds();
        sleepOn(l);
        starving = starving || nanoseconds() - since > starvation;
        old = l.state.load(std::memory_order_relaxed);
        if ((old & handoff) != 0) {
            // Handed over: held now, one sleeper fewer, and the hand-off over if
            // this one waited little or no other sleeps.
            std::uint32_t delta = held - sleeper;
            if (!starving || old / sleeper == 1)
                delta -= handoff;
            l.state.fetch_add(delta, std::memory_order_acq_rel);
            return;
        }
        awake = true;
        rounds = 0;
    }
}

// Releasing with sleepers: normally wake one, unless a thread is already
// looking (woken) or has taken the lock meanwhile; in hand-off, give it over.
void releaseSlowly(OsLock& l, std::uint32_t now)
{
    if ((now & handoff) != 0) {
        wakeOne(l);
        return;
    }
    std::uint32_t old = now;
    for (;;) {
        if (old < sleeper || (old & (held | woken | handoff)) != 0)
            return;
        if (l.state.compare_exchange_weak(old, (old - sleeper) | woken, std::memory_order_acq_rel,
                                          std::memory_order_relaxed)) {
            wakeOne(l);
            return;
        }
    }
}

}  // namespace

void osAcquire(OsLock& l)
{
    std::uint32_t free = 0;
    if (!l.state.compare_exchange_strong(free, held, std::memory_order_acquire, std::memory_order_relaxed))
        acquireSlowly(l);
}

void osRelease(OsLock& l)
{
    const std::uint32_t now = l.state.fetch_sub(held, std::memory_order_release) - held;
    if (now != 0)
        releaseSlowly(l, now);
}

void freshOsLock(OsLock& l)
{
    l.state.store(0);
    l.wakeups.store(0);
#ifdef _WIN32
    l.channel[0] = nullptr;  // SRWLOCK_INIT
    l.channel[1] = nullptr;  // CONDITION_VARIABLE_INIT
#endif
}
