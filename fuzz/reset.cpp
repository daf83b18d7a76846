// SPDX-License-Identifier: MIT
#include "reset.hpp"

#include "arguments.hpp"
#include "callbacks.hpp"
#include "front_model.hpp"
#include "front_oracle.hpp"
#include "library.hpp"
#include "oracle.hpp"
#include "report.hpp"
#include "trace.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace token;

namespace harness {

namespace {

// The token flags seen by the first reset, which each later reset must reproduce.
CK_FLAGS loadflags = 0;
bool loaded = false;
const unsigned char userpinText[] = {'t', 'u', 'm', 'b', 'l', 'e', 'a', 'f'};

CK_FLAGS tokenFlags()
{
    CK_TOKEN_INFO t;
    std::memset(&t, 0, sizeof t);
    return f->C_GetTokenInfo(0, &t) == CKR_OK ? t.flags : 0;
}

}  // namespace

void reset()
{
    CK_SESSION_HANDLE h = 0;
    // Answers are ignored because the previous program may have left the library in any state,
    // finalised included.
    f->C_Finalize(nullptr);
    f->C_Initialize(nullptr);
    f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
    const CK_FLAGS flags = tokenFlags();
    if (flags & CKF_USER_PIN_LOCKED)
        fail("the user PIN of the fuzzing process is locked");
    // Wrong PINs from an earlier input are undone by a login with the right one; the flags
    // comparison below confirms it.
    if (flags & CKF_USER_PIN_COUNT_LOW) {
        f->C_Login(1, CKU_USER, const_cast<unsigned char*>(userpinText), sizeof userpinText);
        f->C_Logout(1);
    }
    // A state that is zero except for CKF_DIGEST in its first four bytes is loaded over session
    // 1's operation record.
    unsigned char zero[sizeof(OperationState)] = {};
    const std::uint32_t digestbit = CKF_DIGEST;
    std::memcpy(zero, &digestbit, sizeof digestbit);
    f->C_SetOperationState(1, zero, sizeof zero, 0, 0);
    unsigned char seed[] = {'v', 'e', 'l', 'm', 'o', 'r'};
    f->C_SeedRandom(1, seed, sizeof seed);
    f->C_CloseSession(1);
    f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
    const CK_FLAGS now = tokenFlags();
    if (!loaded) {
        loadflags = now;
        loaded = true;
    } else if (now != loadflags) {
        fail("reset left token flags 0x%lX, at load 0x%lX", static_cast<unsigned long>(now),
             static_cast<unsigned long>(loadflags));
    }
    f->C_CloseSession(1);
    f->C_Finalize(nullptr);
    if (initialized || anySession())
        fail("reset did not bring the module back to its load state");
    if (mutexes.held != 0 || mutexes.made != mutexes.destroyed)
        fail("reset left the application's mutexes held or not destroyed");
    // Cleared only after the check above has read the counters.
    mutexes = {};
    model = {};
    lastsaved.clear();
}

namespace {

// One call of the start, held to its trace and, on the front, to the model as
// a program's calls are: under a fault schedule it may be decided too.
template <class Run>
CK_RV startCall(unsigned op, Call& c, bool debug, Run run)
{
    const Observed before = observe();
    const std::size_t mark = traceMark();
    const CK_RV rv = run();
    const Decision d = checkTrace(c.name, mark, debug);
    if constexpr (front)
        (void)advance(op, c, d, expectedGuard(c, before) == CKR_OK, rv);
    return rv;
}

bool debugged = false;  // the start's calls are traced

}  // namespace

void start(unsigned which, unsigned more, bool debug)
{
    debugged = debug;
    Input none(nullptr, 0);
    if (which >= 1) {
        Call c{none};
        c.name = "C_Initialize";
        c.guard = Guard::inverted;
        model.initialized = startCall(slotOf(offsetof(CK_FUNCTION_LIST, C_Initialize)), c, debug,
                                      [] { return f->C_Initialize(nullptr); }) == CKR_OK;
    }
    for (unsigned i = 0; which >= 2 && i <= (front ? more : 0); ++i) {
        CK_SESSION_HANDLE h = 0;
        Call c{none};
        c.name = "C_OpenSession";
        c.guard = Guard::slot;
        c.value = CKF_SERIAL_SESSION;
        c.out = &h;
        startCall(slotOf(offsetof(CK_FUNCTION_LIST, C_OpenSession)), c, debug,
                  [&] { return f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h); });
    }
    if (which >= 3) {
        Call c{none};
        c.name = "C_Login";
        c.guard = Guard::session;
        c.id = 1;
        model.user = startCall(slotOf(offsetof(CK_FUNCTION_LIST, C_Login)), c, debug, [] {
                         return f->C_Login(1, CKU_USER, const_cast<unsigned char*>(userpinText), sizeof userpinText);
                     }) == CKR_OK;
    }
}

namespace {

// The front's fork handler has left the child uninitialised, with no sessions
// and a lock of its own: the program goes on there from one public session.
void startChild()
{
    CK_INFO info;
    if (initialized || f->C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED)
        fail("the forked child is still initialised");
    // The slot is the parent's: the schedule and what it did go on in the child.
    const Model parent = model;
    mutexes = {};
    model = {};
    model.present = parent.present;
    model.events = parent.events;
    start(2, 0, debugged);
}

}  // namespace

// True means a child has already run the rest of the program and the caller must stop; false means
// this process, possibly the new child, goes on with the login.
bool isolateLockout()
{
    // Read from the token itself: under a fault schedule C_GetTokenInfo may fail.
    if (child || !initialized || userTries() != 1)
        return false;
    // Text still buffered at the fork would be printed by both processes.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0)
        fail("cannot fork");
    if (pid == 0) {
        child = true;
        if (front)
            startChild();
        return false;
    }
    int status = 0;
    pid_t waited = 0;
    do  // libFuzzer's timer interrupts the wait
        waited = waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    // A child that finishes its program leaves with _exit(0), so a signal or another status means
    // a check failed there.
    if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("the child that went on after a C_Login that may lock the PIN failed (status 0x%X); its report is above",
             status);
    return true;
}

}  // namespace harness
