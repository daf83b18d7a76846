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
thread_local bool refuseHere = false;   // and so only to this thread
// Once armed, this thread's unlock of the first mutex it locks next waits,
// once unlocked, until `resume` is set: a place to hold a call after it gave
// back the first lock it took (a lifecycle call's, the table's).
thread_local bool pauseArmed = false;
thread_local void* pauseAfter = nullptr;
std::atomic<bool> resume{false};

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
    if (refuseLocks || refuseHere)
        return CKR_MUTEX_BAD;
    AppMutex* m = mutexOf(mutex);
    if (m->life != 1) {
        ++faults;  // a destroyed mutex, which a real application would have freed
        return CKR_MUTEX_BAD;
    }
    m->m.lock();
    if (pauseArmed && pauseAfter == nullptr)
        pauseAfter = mutex;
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
    if (pauseArmed && mutex == pauseAfter) {
        pauseArmed = false;
        while (!resume)
            std::this_thread::yield();
    }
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
// of the parent held, also when the application's LockMutex refuses the fork's
// handler (and so the random lock is not taken for the fork).
struct ForkCase {
    const char* name;
    int kind;
    bool refused;  // LockMutex fails in the forking thread
    int children;
};

class ForkDuringCalls : public Module, public ::testing::WithParamInterface<ForkCase> {};

TEST_P(ForkDuringCalls, ChildInheritsNoHeldLock)
{
    const Watchdog watch("fork during C_GenerateRandom", std::chrono::seconds(120));
    ASSERT_RV(CKR_OK, f->C_Initialize(initArgs(GetParam().kind)));
    constexpr int threads = 3;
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
    for (; forked < GetParam().children && budget.left(); ++forked) {
        refuseHere = GetParam().refused;
        const pid_t pid = fork();
        ASSERT_NE(-1, pid);
        if (pid == 0) {
            refuseHere = false;
            childDrawsRandom(f);
        }
        refuseHere = false;
        if (!exitedWell(pid, std::chrono::seconds(GetParam().refused ? 3 : 10)))
            ++hung;
    }
    stop = true;
    for (std::thread& t : pool)
        t.join();
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    EXPECT_EQ(0, hung) << hung << " of " << forked << " children hung or failed";
    EXPECT_EQ(locks.load(), unlocks.load());
}

INSTANTIATE_TEST_SUITE_P(FrontAttack, ForkDuringCalls,
                         ::testing::Values(ForkCase{"ApplicationMutex", 0, false, 150},
                                           ForkCase{"OsLocking", 1, false, 150},
                                           ForkCase{"ApplicationMutexRefusedInFork", 0, true, 400}),
                         [](const auto& info) { return std::string(info.param.name); });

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

// ---- the fault schedule under threads --------------------------------------------------------

namespace {

CK_RV initializeWithFaults(CK_FUNCTION_LIST* f, const char* schedule, CK_VOID_PTR args = nullptr)
{
    setenv("VELMORVAULT_FAULTS", schedule, 1);
    const CK_RV rv = f->C_Initialize(args);
    unsetenv("VELMORVAULT_FAULTS");
    return rv;
}

// The answers of a call on a session that a restart or a removal may end at
// any moment.
bool endedAnswer(CK_RV rv)
{
    return rv == CKR_OK || rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED ||
           rv == CKR_OPERATION_NOT_INITIALIZED || rv == CKR_OPERATION_ACTIVE || rv == CKR_DEVICE_ERROR ||
           rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_USER_ALREADY_LOGGED_IN ||
           rv == CKR_USER_NOT_LOGGED_IN;
}

struct Disruption {
    const char* name;
    const char* schedule;
};

}  // namespace

// Threads open sessions, digest, log in and out and close them while others'
// calls restart the token, remove it, insert it and log out, as the schedule
// of the row says. Afterwards every session is closed and the token says so:
// no session counted, all 64 can be opened again, none logged in; under
// ThreadSanitizer no session's record is written while a call works in it.
class ScheduleRacingSessions : public Module, public ::testing::WithParamInterface<Disruption> {};

TEST_P(ScheduleRacingSessions, CountsEndAtZeroAndTheTokenAgrees)
{
    const Watchdog watch("sessions racing the schedule's restarts", std::chrono::seconds(120));
    ASSERT_RV(CKR_OK, initializeWithFaults(f, GetParam().schedule));
    constexpr int workers = 3, disrupters = 2;
    const Budget budget(std::chrono::seconds(4));
    std::atomic<bool> stop{false};
    std::atomic<int> odd{0};
    std::atomic<CK_RV> oddrv{CKR_OK};
    std::atomic<long> opened{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < workers; ++t)
        pool.emplace_back([&, t] {
            unsigned char data[64] = {static_cast<unsigned char>(t)};
            while (!stop) {
                CK_SESSION_HANDLE h = 0;
                CK_RV rv = f->C_OpenSession(0, serial, nullptr, nullptr, &h);
                if (rv != CKR_OK) {
                    if (!endedAnswer(rv)) {
                        ++odd;
                        oddrv = rv;
                    }
                    continue;
                }
                ++opened;
                CK_MECHANISM m = {CKM_SHA_1, nullptr, 0};
                CK_SESSION_INFO info = {};
                for (CK_RV r : {f->C_DigestInit(h, &m), f->C_DigestUpdate(h, data, sizeof data),
                                t == 0 ? logIn(f, h) : f->C_GetSessionInfo(h, &info),
                                t == 0 ? f->C_Logout(h) : f->C_DigestUpdate(h, data, sizeof data),
                                f->C_CloseSession(h)})
                    if (!endedAnswer(r)) {
                        ++odd;
                        oddrv = r;
                    }
            }
        });
    for (int t = 0; t < disrupters; ++t)
        pool.emplace_back([&] {
            while (!stop) {
                CK_SLOT_INFO slot = {};
                CK_TOKEN_INFO token = {};
                if (!endedAnswer(f->C_GetSlotInfo(0, &slot)) || !endedAnswer(f->C_GetTokenInfo(0, &token)))
                    ++odd;
            }
        });
    while (budget.left())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    for (std::thread& t : pool)
        t.join();
    EXPECT_EQ(0, odd.load()) << "one was " << rvName(oddrv);
    EXPECT_GT(opened.load(), 0);
    // The schedule's last word may have left the token out: an insert is the
    // only cure, and the row's schedule makes one on every C_WaitForSlotEvent.
    CK_SLOT_ID slot = 0;
    (void)f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
    EXPECT_RV(CKR_OK, f->C_CloseAllSessions(0));
    const CK_TOKEN_INFO info = tokenInfo(f);
    EXPECT_EQ(0u, info.ulSessionCount);
    EXPECT_EQ(0u, info.ulRwSessionCount);
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr)) << "the same schedule: its counts go on, nothing fires at once";
    std::vector<CK_SESSION_HANDLE> all;
    for (CK_ULONG i = 0; i < info.ulMaxSessionCount; ++i) {
        CK_SESSION_HANDLE h = 0;
        const CK_RV rv = f->C_OpenSession(0, serial, nullptr, nullptr, &h);
        if (rv == CKR_DEVICE_ERROR || rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT)
            continue;  // the schedule's own doing, not the table's
        ASSERT_RV(CKR_OK, rv) << "session " << i + 1;
        all.push_back(h);
    }
    EXPECT_LE(all.size(), info.ulMaxSessionCount);
    for (CK_SESSION_HANDLE h : all)
        EXPECT_LE(h, info.ulMaxSessionCount);
    if (!all.empty()) {
        EXPECT_EQ(static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION), sessionInfo(f, all.front()).state) << "no login left";
    }
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

INSTANTIATE_TEST_SUITE_P(
    FrontAttack, ScheduleRacingSessions,
    ::testing::Values(Disruption{"RestartInSlotInfo", "C_GetSlotInfo=3% restart"},
                      Disruption{"RestartInSessionInfo", "C_GetSessionInfo=20% restart"},
                      Disruption{"EveryDisruption", "C_GetSlotInfo=2% restart -> 2% remove -> 3% insert; "
                                                    "C_GetTokenInfo=5% logout; C_WaitForSlotEvent=insert"}),
    [](const auto& info) { return std::string(info.param.name); });

// A C_Login at work (sleeping in its session) while another thread's call
// restarts the token: whichever order the two take, no session is left
// logged in; the next session opened is a public one.
TEST_F(FrontAttackModule, RestartDuringLoginLeavesNoLogin)
{
    const Watchdog watch("a login racing a restart");
    ASSERT_RV(CKR_OK, initializeWithFaults(f, "C_Login=@1 sleep(300); C_GetSlotInfo=@1 restart"));
    CK_SESSION_HANDLE h = 0;
    ASSERT_RV(CKR_OK, f->C_OpenSession(0, serial, nullptr, nullptr, &h));
    std::atomic<CK_RV> login{CKR_GENERAL_ERROR};
    std::thread t([&] { login = logIn(f, h); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CK_SLOT_INFO slot = {};
    EXPECT_RV(CKR_DEVICE_ERROR, f->C_GetSlotInfo(0, &slot));
    t.join();
    EXPECT_TRUE(login == CKR_OK || login == CKR_SESSION_CLOSED) << rvName(login);
    EXPECT_EQ(0u, tokenInfo(f).ulSessionCount);
    CK_SESSION_HANDLE next = 0;
    ASSERT_RV(CKR_OK, f->C_OpenSession(0, serial, nullptr, nullptr, &next));
    EXPECT_EQ(static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION), sessionInfo(f, next).state);
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

// Eight threads call one site; `@N` makes exactly its N-th call fail, in
// every trial (a new N each time, so that the schedule starts again).
TEST_F(FrontAttackModule, NthCallFiresOnceUnderThreads)
{
    constexpr int threads = 8, calls = 200, trials = 10;
    for (int trial = 0; trial < trials; ++trial) {
        const std::string schedule = "C_GetInfo=@" + std::to_string(100 + trial * 97) + " rv(CKR_DEVICE_ERROR)";
        ASSERT_RV(CKR_OK, initializeWithFaults(f, schedule.c_str()));
        std::atomic<int> fired{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                for (int i = 0; i < calls; ++i) {
                    CK_INFO info = {};
                    if (f->C_GetInfo(&info) == CKR_DEVICE_ERROR)
                        ++fired;
                }
            });
        for (std::thread& t : pool)
            t.join();
        EXPECT_EQ(1, fired.load()) << schedule;
        ASSERT_RV(CKR_OK, f->C_Finalize(nullptr));
    }
}

// With a schedule in place, a call of a site that no item names takes no
// lock of the schedule's: the application's LockMutex is not called for it.
TEST_F(FrontAttackModule, UnnamedSiteTakesNoScheduleLock)
{
    ASSERT_RV(CKR_OK, initializeWithFaults(f, "C_Digest=@1000 rv(CKR_DEVICE_ERROR)", &appArgs));
    const long before = locks;
    for (int i = 0; i < 100; ++i) {
        CK_INFO info = {};
        ASSERT_RV(CKR_OK, f->C_GetInfo(&info));
    }
    EXPECT_EQ(before, locks.load());
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

// A C_Finalize with the application's mutexes returns while another thread,
// under the next C_Initialize, is in a long call holding one of the new
// mutexes: it waits only for the calls that hold its own.
TEST_F(FrontAttackModule, FinalizeWaitsOnlyForItsOwnMutexes)
{
    const Watchdog watch("C_Finalize behind the next generation's calls");
    // Every C_Initialize of the test reads the same schedule.
    setenv("VELMORVAULT_FAULTS", "C_GetSessionInfo=sleep(3000)", 1);
    ASSERT_RV(CKR_OK, f->C_Initialize(&appArgs));
    std::atomic<bool> inside{false}, insideAtReturn{false};
    std::thread finalizer([&] {
        pauseArmed = true;
        EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
        insideAtReturn = inside.load();
    });
    // While the finalising thread is held after its table's unlock, the next
    // generation starts and one of its calls holds a new mutex for 3 s.
    while (f->C_Initialize(&appArgs) != CKR_OK)
        std::this_thread::yield();
    CK_SESSION_HANDLE h = 0;
    ASSERT_RV(CKR_OK, f->C_OpenSession(0, serial, nullptr, nullptr, &h));
    std::thread later([&] {
        inside = true;
        CK_SESSION_INFO info = {};
        (void)f->C_GetSessionInfo(h, &info);
        inside = false;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    resume = true;
    finalizer.join();
    later.join();
    unsetenv("VELMORVAULT_FAULTS");
    EXPECT_TRUE(insideAtReturn.load()) << "C_Finalize waited for a call holding the next generation's mutex";
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    EXPECT_EQ(0, faults.load());
    EXPECT_EQ(locks.load(), unlocks.load());
}
