// SPDX-License-Identifier: MIT
// The front under attack: what an adversarial application does to its lock
// and its trace. C_Initialize and C_Finalize racing every other call with the
// application's mutexes and without them; fork while other threads are in a
// call; a thread's wait beside back-to-back long calls; a thread cancelled in
// a call; the trace from many threads and into a full pipe. These tests hold
// of the front whatever its lock is made of; the race cases run under
// ThreadSanitizer too. Stress cases are bounded by a count and by a time
// budget, a watchdog turns a hang into a failure, and the fork and signal
// cases run in processes of their own.
#include "module.hpp"
#include "watchdog.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

using namespace vv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr CK_FLAGS serial = CKF_SERIAL_SESSION;

// ---- the application's mutexes, each watched -------------------------------------------

// A mutex of the application's, as its callbacks see it: made, locked by one
// thread at a time, destroyed. Reused only after all the others (a front may
// make many: one for each of its locks), so that a call that reaches a
// destroyed one is seen.
struct AppMutex {
    std::mutex m;
    std::atomic<int> life{0};  // 0 unused, 1 made, 2 destroyed
    std::atomic<std::thread::id> owner{};
};
constexpr int poolsize = 1 << 16;
AppMutex pool[poolsize];
std::atomic<int> made{0};
std::atomic<int> faults{0};      // a lock or an unlock the front should never make
std::atomic<int> destroyed{0};
std::atomic<long> locks{0}, unlocks{0};
std::atomic<bool> refuseLocks{false};  // LockMutex answers CKR_MUTEX_BAD

AppMutex* mutexOf(void* m)
{
    return static_cast<AppMutex*>(m);
}

CK_RV createMutex(void** mutex)
{
    AppMutex& m = pool[made++ % poolsize];
    m.life = 1;
    *mutex = &m;
    return CKR_OK;
}
CK_RV destroyMutex(void* mutex)
{
    if (mutexOf(mutex)->life.exchange(2) != 1)
        ++faults;
    ++destroyed;
    return CKR_OK;
}
CK_RV lockMutex(void* mutex)
{
    if (refuseLocks)
        return CKR_MUTEX_BAD;
    AppMutex* m = mutexOf(mutex);
    if (m->life != 1) {
        ++faults;  // a destroyed mutex, which a real application would have freed
        return CKR_MUTEX_BAD;
    }
    m->m.lock();
    m->owner = std::this_thread::get_id();
    ++locks;
    return CKR_OK;
}
CK_RV unlockMutex(void* mutex)
{
    AppMutex* m = mutexOf(mutex);
    if (m->owner != std::this_thread::get_id()) {
        ++faults;  // released by a thread that did not lock it
        return CKR_MUTEX_NOT_LOCKED;
    }
    m->owner = std::thread::id{};
    ++unlocks;
    m->m.unlock();
    return CKR_OK;
}

CK_C_INITIALIZE_ARGS callbacks()
{
    CK_C_INITIALIZE_ARGS a = {};
    a.CreateMutex = createMutex;
    a.DestroyMutex = destroyMutex;
    a.LockMutex = lockMutex;
    a.UnlockMutex = unlockMutex;
    return a;
}

CK_C_INITIALIZE_ARGS osLocking()
{
    CK_C_INITIALIZE_ARGS a = {};
    a.flags = CKF_OS_LOCKING_OK;
    return a;
}

CK_C_INITIALIZE_ARGS appArgs = callbacks();
CK_C_INITIALIZE_ARGS osArgs = osLocking();

// The arguments by kind: 0 the application's mutex, 1 OS locking, 2 none.
CK_VOID_PTR initArgs(int kind)
{
    return kind == 0 ? static_cast<CK_VOID_PTR>(&appArgs) : kind == 1 ? static_cast<CK_VOID_PTR>(&osArgs) : nullptr;
}

const char* kindName(int kind)
{
    return kind == 0 ? "ApplicationMutex" : kind == 1 ? "OsLocking" : "NullArgument";
}

// The answers a call may get while another thread finalises and initialises.
bool racyAnswer(CK_RV rv)
{
    return rv == CKR_OK || rv == CKR_CRYPTOKI_NOT_INITIALIZED || rv == CKR_SESSION_HANDLE_INVALID ||
           rv == CKR_SESSION_CLOSED || rv == CKR_OPERATION_NOT_INITIALIZED || rv == CKR_OPERATION_ACTIVE ||
           rv == CKR_SESSION_COUNT;
}

// Where `parties` threads meet, again and again (std::barrier, built with
// MinGW, hung under Wine).
class Meeting {
public:
    explicit Meeting(int parties) : parties(parties) {}
    void arriveAndWait()
    {
        std::unique_lock<std::mutex> hold(mutex);
        const unsigned long round = rounds;
        if (++arrived == parties) {
            arrived = 0;
            ++rounds;
            cv.notify_all();
            return;
        }
        cv.wait(hold, [&] { return rounds != round; });
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    const int parties;
    int arrived = 0;
    unsigned long rounds = 0;
};

struct Budget {
    Clock::time_point end;
    explicit Budget(std::chrono::seconds s) : end(Clock::now() + s) {}
    bool left() const { return Clock::now() < end; }
};

}  // namespace

// ---- C_Initialize and C_Finalize racing the rest (F1, F7) --------------------------------

// 16 threads call C_Initialize at once, each with the arguments of its kind
// (`GetParam()`: all the application's callbacks, or a mix of the three);
// others call C_GetInfo meanwhile. One initialisation wins each round, and
// nothing hangs, reaches a destroyed mutex or releases a mutex it did not lock.
class ConcurrentInitialize : public Module, public ::testing::WithParamInterface<bool> {};

TEST_P(ConcurrentInitialize, OneWinsAndNothingHangs)
{
    const bool mixed = GetParam();
    const Watchdog watch("concurrent C_Initialize", std::chrono::seconds(120));
    constexpr int threads = 16, rounds = 300;
    const Budget budget(std::chrono::seconds(30));
    std::atomic<int> wins{0}, wrong{0};
    Meeting start(threads + 1), done(threads + 1);
    std::atomic<bool> over{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (;;) {
                start.arriveAndWait();
                if (over)
                    return;
                if (t % 4 == 3) {
                    CK_INFO info = {};
                    const CK_RV rv = f->C_GetInfo(&info);
                    if (rv != CKR_OK && rv != CKR_CRYPTOKI_NOT_INITIALIZED)
                        ++wrong;
                } else {
                    const CK_RV rv = f->C_Initialize(initArgs(mixed ? t % 3 : 0));
                    if (rv == CKR_OK)
                        ++wins;
                    else if (rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
                        ++wrong;
                }
                done.arriveAndWait();
            }
        });
    int played = 0;
    for (; played < rounds && budget.left(); ++played) {
        start.arriveAndWait();
        done.arriveAndWait();
        ASSERT_EQ(played + 1, wins.load()) << "round " << played;
        ASSERT_RV(CKR_OK, f->C_Finalize(nullptr));
    }
    over = true;
    start.arriveAndWait();
    for (std::thread& t : pool)
        t.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(0, faults.load());
    EXPECT_EQ(made.load(), destroyed.load()) << "every mutex made is destroyed by the C_Finalize after it";
    EXPECT_EQ(locks.load(), unlocks.load());
    EXPECT_GT(played, 0);
}

INSTANTIATE_TEST_SUITE_P(FrontAttack, ConcurrentInitialize, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "MixedArguments" : "ApplicationMutexes"; });

// Threads open sessions, digest and close them while another finalises and
// initialises again, with each kind of lock in turn. PKCS #11 leaves such
// calls undefined; the front answers each with a code of its own state, its
// application's mutex is locked only while it lives and unlocked only by the
// thread that locked it, and under ThreadSanitizer no two calls overlap.
class FinalizeRacing : public Module, public ::testing::WithParamInterface<int> {};

TEST_P(FinalizeRacing, CallsAnswerAndMutexesStaySound)
{
    const int first = GetParam();
    const Watchdog watch("C_Finalize racing other calls", std::chrono::seconds(120));
    constexpr int threads = 8, cycles = 400;
    const Budget budget(std::chrono::seconds(20));
    ASSERT_RV(CKR_OK, f->C_Initialize(initArgs(first)));
    std::atomic<bool> stop{false};
    std::atomic<int> odd{0};
    std::atomic<long> digests{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            std::vector<unsigned char> data(512 + 64 * static_cast<std::size_t>(t), static_cast<unsigned char>(t));
            while (!stop) {
                CK_SESSION_HANDLE h = 0;
                CK_RV rv = f->C_OpenSession(0, serial, nullptr, nullptr, &h);
                CK_MECHANISM m = {CKM_SHA_1, nullptr, 0};
                if (rv == CKR_OK)
                    rv = f->C_DigestInit(h, &m);
                if (rv == CKR_OK)
                    rv = f->C_DigestUpdate(h, data.data(), static_cast<CK_ULONG>(data.size()));
                unsigned char out[20];
                CK_ULONG len = sizeof out;
                if (rv == CKR_OK)
                    rv = f->C_DigestFinal(h, out, &len);
                if (rv == CKR_OK)
                    ++digests;
                if (!racyAnswer(rv))
                    ++odd;
                CK_INFO info = {};
                if (!racyAnswer(f->C_GetInfo(&info)) || !racyAnswer(f->C_CloseSession(h)))
                    ++odd;
            }
        });
    int cycle = 0;
    for (; cycle < cycles && budget.left(); ++cycle) {
        EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
        EXPECT_RV(CKR_OK, f->C_Initialize(initArgs((first + cycle + 1) % 3)));
    }
    stop = true;
    for (std::thread& t : pool)
        t.join();
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    EXPECT_EQ(0, odd.load());
    EXPECT_EQ(0, faults.load());
    EXPECT_EQ(made.load(), destroyed.load());
    EXPECT_EQ(locks.load(), unlocks.load());
    EXPECT_GT(cycle, 0);
}

INSTANTIATE_TEST_SUITE_P(FrontAttack, FinalizeRacing, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return std::string("From") + kindName(info.param); });

// ---- a fair lock (F3) -----------------------------------------------------------------------

using FrontAttackModule = Module;

// One thread digests in back-to-back 1 MiB updates; another asks C_GetInfo
// again and again. With a fair lock a C_GetInfo waits for the update in
// progress and no more (the hog's next update queues behind it): counted in
// updates finished during each C_GetInfo, not in time. A C_GetInfo that the
// scheduler delays before it even queues may count more; nine in ten may not.
TEST_F(FrontAttackModule, WaitIsBoundedByTheCallsAhead)
{
    const Watchdog watch("a C_GetInfo beside long calls", std::chrono::seconds(120));
    ASSERT_RV(CKR_OK, f->C_Initialize(&osArgs));
    std::atomic<bool> stop{false};
    std::atomic<long> updates{0};
    std::thread hog([&] {
        std::vector<unsigned char> data(1 << 20, 0x5A);
        CK_SESSION_HANDLE h = 0;
        CK_MECHANISM m = {CKM_SHA_1, nullptr, 0};
        if (f->C_OpenSession(0, serial, nullptr, nullptr, &h) != CKR_OK || f->C_DigestInit(h, &m) != CKR_OK)
            return;
        while (!stop) {
            f->C_DigestUpdate(h, data.data(), static_cast<CK_ULONG>(data.size()));
            ++updates;
        }
    });
    while (updates < 2)
        std::this_thread::yield();
    constexpr int probes = 50;
    const Budget budget(std::chrono::seconds(20));
    int done = 0, fair = 0;
    long worst = 0;
    for (; done < probes && budget.left(); ++done) {
        CK_INFO info = {};
        const long before = updates;
        EXPECT_RV(CKR_OK, f->C_GetInfo(&info));
        const long passed = updates - before;
        worst = std::max(worst, passed);
        if (passed <= 2)
            ++fair;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    stop = true;
    hog.join();
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    EXPECT_GE(fair * 10, done * 9) << fair << " of " << done << " C_GetInfo calls waited for at most 2 updates; the "
                                   << "worst waited for " << worst;
}

// ---- fork (F2) --------------------------------------------------------------------------------

#ifndef _WIN32

namespace {

// Waits for `pid`, at most `limit`; kills it if it is still running then.
// True if it exited with 0.
bool exitedWell(pid_t pid, std::chrono::seconds limit)
{
    const Clock::time_point end = Clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (got < 0 || Clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// What a forked child does with the token: its own initialisation, random bytes.
[[noreturn]] void childDrawsRandom(CK_FUNCTION_LIST* f)
{
    CK_SESSION_HANDLE h = 0;
    unsigned char buf[4096];
    int code = 0;
    if (f->C_Initialize(nullptr) != CKR_OK)
        code = 1;
    else if (f->C_OpenSession(0, serial, nullptr, nullptr, &h) != CKR_OK)
        code = 2;
    else if (f->C_GenerateRandom(h, buf, sizeof buf) != CKR_OK)
        code = 3;
    else if (f->C_Finalize(nullptr) != CKR_OK)
        code = 4;
    _exit(code);
}

}  // namespace

// Children forked while other threads draw random bytes (rand() holds the C
// library's lock meanwhile) draw their own: none inherits a lock that a thread
// of the parent held.
class ForkDuringCalls : public Module, public ::testing::WithParamInterface<int> {};

TEST_P(ForkDuringCalls, ChildInheritsNoHeldLock)
{
    const Watchdog watch("fork during C_GenerateRandom", std::chrono::seconds(120));
    ASSERT_RV(CKR_OK, f->C_Initialize(initArgs(GetParam())));
    constexpr int threads = 3, children = 150;
    const Budget budget(std::chrono::seconds(30));
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            CK_SESSION_HANDLE h = 0;
            if (f->C_OpenSession(0, serial, nullptr, nullptr, &h) != CKR_OK)
                return;
            std::vector<unsigned char> buf(1 << 16);
            while (!stop)
                f->C_GenerateRandom(h, buf.data(), static_cast<CK_ULONG>(buf.size()));
        });
    int forked = 0, hung = 0;
    for (; forked < children && budget.left(); ++forked) {
        const pid_t pid = fork();
        ASSERT_NE(-1, pid);
        if (pid == 0)
            childDrawsRandom(f);
        if (!exitedWell(pid, std::chrono::seconds(10)))
            ++hung;
    }
    stop = true;
    for (std::thread& t : pool)
        t.join();
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    EXPECT_EQ(0, hung) << hung << " of " << forked << " children hung or failed";
    EXPECT_EQ(locks.load(), unlocks.load());
}

INSTANTIATE_TEST_SUITE_P(FrontAttack, ForkDuringCalls, ::testing::Values(0, 1),
                         [](const auto& info) { return kindName(info.param); });

// The fork handler takes the application's mutex across fork() and gives it
// back in the parent; when LockMutex refuses, the fork goes ahead without it.
TEST_F(FrontAttackModule, ForkHandlerLocksTheApplicationsMutexAndGoesAheadWhenRefused)
{
    const Watchdog watch("fork with the application's mutex");
    ASSERT_RV(CKR_OK, f->C_Initialize(&appArgs));
    const long before = locks;
    pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0)
        childDrawsRandom(f);
    EXPECT_TRUE(exitedWell(pid, std::chrono::seconds(30)));
    EXPECT_LT(before, locks.load()) << "the parent took the application's mutex for the fork";
    EXPECT_EQ(locks.load(), unlocks.load());
    refuseLocks = true;
    pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        refuseLocks = false;
        childDrawsRandom(f);
    }
    refuseLocks = false;
    EXPECT_TRUE(exitedWell(pid, std::chrono::seconds(30))) << "the child of a fork whose LockMutex failed";
    CK_INFO info = {};
    EXPECT_RV(CKR_OK, f->C_GetInfo(&info));
    EXPECT_EQ(locks.load(), unlocks.load());
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    EXPECT_EQ(0, faults.load());
}

// ---- cancellation (F8) ---------------------------------------------------------------------

namespace {

CK_FUNCTION_LIST* cancelled = nullptr;

void* callUntilCancelled(void*)
{
    for (;;) {
        CK_INFO info = {};
        cancelled->C_GetInfo(&info);
        pthread_testcancel();
    }
    return nullptr;
}

}  // namespace

// A thread cancelled while it calls with the trace on, its standard output
// unbuffered: it dies at its own cancellation point, never inside the front
// with the lock held, and the next call goes through.
TEST_F(FrontAttackModule, CancelledThreadLeavesNoLockHeld)
{
    const Watchdog watch("a call after a cancelled one");
    ASSERT_RV(CKR_OK, f->C_Initialize(&osArgs));
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    ASSERT_LE(0, null);
    dup2(null, STDOUT_FILENO);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    setenv("DEBUG", "", 1);
    cancelled = f;
    for (int trial = 0; trial < 20; ++trial) {
        pthread_t thread;
        ASSERT_EQ(0, pthread_create(&thread, nullptr, callUntilCancelled, nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(0, pthread_cancel(thread));
        ASSERT_EQ(0, pthread_join(thread, nullptr));
        CK_INFO info = {};
        ASSERT_RV(CKR_OK, f->C_GetInfo(&info)) << "trial " << trial;
    }
    unsetenv("DEBUG");
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null);
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

// ---- the trace from many threads (F6) --------------------------------------------------------

namespace {

// Standard output made a pipe that is full and that nobody reads, for body().
template <class Body>
void stdoutFull(Body body)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::vector<char> block(4096, 'x');
    while (write(fds[1], block.data(), block.size()) > 0) {
    }
    while (write(fds[1], block.data(), 1) > 0) {
    }
    fcntl(fds[1], F_SETFL, 0);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    body();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fds[0]);
}

}  // namespace

// A full pipe holds no thread up: each drops its line and answers.
TEST_F(FrontAttackModule, FullPipeStopsNoThread)
{
    const Watchdog watch("threads tracing into a full pipe");
    ASSERT_RV(CKR_OK, f->C_Initialize(&osArgs));
    std::atomic<int> wrong{0};
    setenv("DEBUG", "", 1);
    stdoutFull([&] {
        std::vector<std::thread> pool;
        for (int t = 0; t < 4; ++t)
            pool.emplace_back([&] {
                CK_INFO info = {};
                for (int i = 0; i < 500; ++i)
                    if (f->C_GetInfo(&info) != CKR_OK)
                        ++wrong;
            });
        for (std::thread& t : pool)
            t.join();
    });
    unsetenv("DEBUG");
    EXPECT_EQ(0, wrong.load());
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

#endif

// Threads (and, where there is fork, a forked child beside them) trace into
// one file at once: every line arrives whole.
TEST_F(FrontAttackModule, TraceFileTakesWholeLinesFromThreads)
{
    const auto now = Clock::now().time_since_epoch().count();
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("velmorvault-front-trace-" + std::to_string(now) + ".log");
    ASSERT_RV(CKR_OK, f->C_Initialize(&osArgs));
    setenv("VELMORVAULT_TRACE", file.string().c_str(), 1);
    setenv("DEBUG", "", 1);
    constexpr int threads = 8, calls = 400;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            CK_INFO info = {};
            for (int i = 0; i < calls; ++i)
                f->C_GetInfo(&info);
        });
    int children = 0;
#ifndef _WIN32
    const pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        CK_SLOT_ID slot = 0;
        for (int i = 0; i < calls; ++i)
            f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
        _exit(0);
    }
    children = 1;
#endif
    for (std::thread& t : pool)
        t.join();
#ifndef _WIN32
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
#endif
    unsetenv("DEBUG");
    unsetenv("VELMORVAULT_TRACE");
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    std::string all;
    {
        std::ifstream in(file);
        all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    const std::string info = "VelmorVault: C_GetInfo()\n", wait = "VelmorVault: C_WaitForSlotEvent()\n";
    std::size_t infos = 0, waits = 0, at = 0;
    while (at < all.size()) {
        if (all.compare(at, info.size(), info) == 0) {
            ++infos;
            at += info.size();
        } else if (all.compare(at, wait.size(), wait) == 0) {
            ++waits;
            at += wait.size();
        } else {
            ADD_FAILURE() << "a broken line at byte " << at << ": " << all.substr(at, 40);
            break;
        }
    }
    EXPECT_EQ(static_cast<std::size_t>(threads * calls), infos);
    EXPECT_EQ(static_cast<std::size_t>(children * calls), waits);
}
