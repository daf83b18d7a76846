// SPDX-License-Identifier: MIT
// The front (libvelmorvault-mt): what it does that the module refuses. Its
// locking modes, its many sessions with their own operations and one login,
// fork and threads. Everything else it shares with the module, and the
// module's suites run against it too.
#include "module.hpp"
#include "reference.hpp"

#include <velmorvault/digest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

using namespace vv;

namespace {

// The flag that each plain open here passes. An open without it is refused with
// CKR_SESSION_PARALLEL_NOT_SUPPORTED, as the NotSerial case below shows, and a session's info is
// expected to give back exactly this value.
constexpr CK_FLAGS serial = CKF_SERIAL_SESSION;

// Opens a read-only session on slot 0. A refusal is recorded but does not stop the test, and the
// caller then gets the 0 that h starts with. The tests' worker threads call C_OpenSession
// themselves and count failures instead.
CK_SESSION_HANDLE openOne(CK_FUNCTION_LIST* f)
{
    CK_SESSION_HANDLE h = 0;
    EXPECT_RV(CKR_OK, f->C_OpenSession(0, serial, nullptr, nullptr, &h));
    return h;
}

// The digest of `data` by the independent source.
std::vector<unsigned char> reference(CK_MECHANISM_TYPE type, const std::vector<unsigned char>& data)
{
    // Anything that is not CKM_MD5 is taken for SHA-1, so callers may pass only those two
    // mechanisms.
    return referenceDigest(type == CKM_MD5 ? Reference::md5 : Reference::sha1, data.data(), data.size());
}

// The characters without the closing NUL: "abc" gives three bytes, so the digests are those of the
// text alone.
std::vector<unsigned char> bytes(const char* text)
{
    return {text, text + std::strlen(text)};
}

// What stdout receives while `body` runs, with the trace on.
template <class Body>
std::string traced(CK_FUNCTION_LIST* f, Body body)
{
    // The variable is set for the length of the body only, so that calls made before and after it
    // leave nothing in the text compared. It is removed afterwards, not put back to an earlier
    // value.
    setenv("DEBUG", "", 1);
    std::string out = captured([&](CK_FUNCTION_LIST*) { body(); }, f);
    unsetenv("DEBUG");
    return out;
}

// ---- the application's mutex callbacks, counted ----------------------------------

// Counted from many threads at once: the front takes the locks of different
// sessions at the same time.
struct Calls {
    std::atomic<int> create{0}, destroy{0}, lock{0}, unlock{0};
    // Anything but CKR_OK here makes countedCreate refuse, at once or after failAfter successes.
    // lockAnswer does the same for every countedLock, with no count of its own.
    std::atomic<CK_RV> createAnswer{CKR_OK};
    std::atomic<CK_RV> lockAnswer{CKR_OK};
    std::atomic<int> failAfter{-1};  // CreateMutex calls that succeed before createAnswer, -1: all
    // Each mutex made is a bit: those made, and those destroyed.
    std::atomic<std::uint64_t> made[4] = {}, destroyed[4] = {};
};
Calls calls;
// The mutexes handed to the front come from this fixed array, so a pointer that comes back gives
// its index by subtraction. One C_Initialize with callbacks needs 68 of them.
std::mutex appmutexes[256];

// To be called only while the front holds no mutex from these callbacks: clearing the bits in
// between would make a later destroy look like one without a create. Setting create to 0 also
// starts the handing out again at the first mutex.
void resetCalls()
{
    calls.create = calls.destroy = calls.lock = calls.unlock = 0;
    calls.createAnswer = calls.lockAnswer = CKR_OK;
    calls.failAfter = -1;
    for (std::size_t i = 0; i < 4; ++i)
        calls.made[i] = calls.destroyed[i] = 0;
}

// Compares which mutexes were made and destroyed, not how many: one destroyed twice and another
// never would give equal counts but different bits. A second destroy of the same mutex does not
// show in the bits, so the tests compare the counts as well.
bool sameMadeAndDestroyed()
{
    for (std::size_t i = 0; i < 4; ++i)
        if (calls.made[i] != calls.destroyed[i])
            return false;
    return true;
}

CK_RV countedCreate(void** mutex)
{
    // The number of this call, from 0, taken in one atomic step so that two threads cannot get the
    // same mutex. A refused call is counted too but sets no bit.
    const int n = calls.create++;
    // With failAfter at 5, calls 0 to 4 succeed and call 5 is the first refused; with -1 the very
    // first is. While createAnswer is CKR_OK, failAfter has no effect.
    if (calls.createAnswer != CKR_OK && (calls.failAfter < 0 || n >= calls.failAfter))
        return calls.createAnswer;
    // The index wraps after 256 calls, and the 257th since the last reset would get the first
    // mutex again. A test that makes more locks than that needs a larger array and more words of
    // bits.
    const auto i = static_cast<std::size_t>(n) % std::size(appmutexes);
    calls.made[i / 64] |= std::uint64_t{1} << (i % 64);
    *mutex = &appmutexes[i];
    return CKR_OK;
}
CK_RV countedDestroy(void* mutex)
{
    ++calls.destroy;
    // Valid only for a pointer that countedCreate gave out, since the subtraction needs both
    // pointers in the same array.
    const auto i = static_cast<std::size_t>(static_cast<std::mutex*>(mutex) - appmutexes);
    calls.destroyed[i / 64] |= std::uint64_t{1} << (i % 64);
    return CKR_OK;
}
CK_RV countedLock(void* mutex)
{
    // Answered before the mutex is touched: a refused lock holds nothing and is not counted, so
    // the front must not unlock after it, and lock and unlock stay equal.
    if (calls.lockAnswer != CKR_OK)
        return calls.lockAnswer;
    static_cast<std::mutex*>(mutex)->lock();
    // Counted once the mutex is held, so a thread still waiting for it does not show in the count.
    ++calls.lock;
    return CKR_OK;
}
CK_RV countedUnlock(void* mutex)
{
    // Counted while the mutex is still held. The two counts are compared only when no call is
    // under way, when each lock must have had its unlock.
    ++calls.unlock;
    static_cast<std::mutex*>(mutex)->unlock();
    return CKR_OK;
}

// A full set of the counted callbacks. pReserved stays null from the empty initialiser, which
// matters because C_Initialize refuses any other value.
CK_C_INITIALIZE_ARGS withCallbacks(CK_FLAGS flags = 0)
{
    CK_C_INITIALIZE_ARGS a = {};
    a.CreateMutex = countedCreate;
    a.DestroyMutex = countedDestroy;
    a.LockMutex = countedLock;
    a.UnlockMutex = countedUnlock;
    a.flags = flags;
    return a;
}

}  // namespace

// ---- C_Initialize: every combination PKCS #11 allows ------------------------------

struct InitCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    CK_C_INITIALIZE_ARGS args;
    // True passes a null pointer to C_Initialize, and args is then not used.
    bool null;
    CK_RV expected;
    int creates;  // CreateMutex calls: one for each of the front's locks when the application's mutexes are used
};

// Built on the fixture that leaves C_Initialize to the test, since that call is what is tested
// here.
class InitArgs : public Module, public ::testing::WithParamInterface<InitCase> {
protected:
    void SetUp() override
    {
        Module::SetUp();
        // The counters are global and outlive a test, so each case has to start from zero for its
        // create and destroy counts to be its own.
        resetCalls();
    }
};

// The front's locks: the session table, each session, the login, the random sequence, the fault schedule.
constexpr int frontlocks = 64 + 4;

TEST_P(InitArgs, AnswerAndTheLockUsed)
{
    const InitCase& c = GetParam();
    // A copy, because the parameter is const and shared while C_Initialize takes a pointer to
    // arguments that are not.
    CK_C_INITIALIZE_ARGS args = c.args;
    ASSERT_RV(c.expected, f->C_Initialize(c.null ? nullptr : &args));
    // 68 when the application's mutexes are used: the session table, 64 sessions, the login, the
    // random sequence and the fault schedule. It is 0 for a refusal, so the arguments must be
    // judged before any mutex is made.
    EXPECT_EQ(c.creates, calls.create);
    CK_INFO info = {};
    if (c.expected != CKR_OK) {
        EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_GetInfo(&info)) << "a refused C_Initialize leaves it uninitialised";
        return;
    }
    const CK_SESSION_HANDLE h = openOne(f);
    // The open has already taken locks, so the checks compare the count before and after one call
    // and not its total.
    int before = calls.lock;
    EXPECT_RV(CKR_OK, f->C_GetInfo(&info));
    EXPECT_EQ(before, calls.lock) << "what never changes is read without a lock";
    before = calls.lock;
    CK_SESSION_INFO session = {};
    EXPECT_RV(CKR_OK, f->C_GetSessionInfo(h, &session));
    // With callbacks the count rises by one. In the other modes the front uses locks that do not
    // pass through countedLock, so it must not rise at all.
    EXPECT_EQ(before + (c.creates > 0 ? 1 : 0), calls.lock)
        << "a session's call takes its session's lock once, the application's mutex if it gave them";
    EXPECT_EQ(calls.lock, calls.unlock);
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    // Together with the bits below this shows each mutex destroyed exactly once: the count rules
    // out a second destroy, the bits rule out one missed.
    EXPECT_EQ(c.creates, calls.destroy);
    EXPECT_TRUE(sameMadeAndDestroyed()) << "every mutex made is destroyed, once";
    // Null arguments now, whatever mode the case used, so the first choice of locks must not bind
    // the next.
    EXPECT_RV(CKR_OK, f->C_Initialize(nullptr)) << "and it can be initialised again";
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

CK_C_INITIALIZE_ARGS flagsOnly(CK_FLAGS flags)
{
    CK_C_INITIALIZE_ARGS a = {};
    a.flags = flags;
    return a;
}

// The callbacks less one: 0 CreateMutex, 1 DestroyMutex, 2 LockMutex, 3 UnlockMutex.
CK_C_INITIALIZE_ARGS without(CK_C_INITIALIZE_ARGS a, int which)
{
    // The default branch takes 3, and any other number as well.
    switch (which) {
    case 0: a.CreateMutex = nullptr; break;
    case 1: a.DestroyMutex = nullptr; break;
    case 2: a.LockMutex = nullptr; break;
    default: a.UnlockMutex = nullptr; break;
    }
    return a;
}

CK_C_INITIALIZE_ARGS reserved()
{
    // Static, so that the pointer is still valid after the return. Only its not being null matters
    // to the case.
    static int something;
    CK_C_INITIALIZE_ARGS a = {};
    a.pReserved = &something;
    return a;
}

// A set of callbacks with one missing is refused whatever the flags say: CKF_OS_LOCKING_OK does
// not rescue the one without UnlockMutex, although the front would use the OS's locks if the set
// were whole.
INSTANTIATE_TEST_SUITE_P(
    Front, InitArgs,
    ::testing::Values(InitCase{"Null", {}, true, CKR_OK, 0}, InitCase{"NoFlagsNoCallbacks", {}, false, CKR_OK, 0},
                      InitCase{"OsLocking", flagsOnly(CKF_OS_LOCKING_OK), false, CKR_OK, 0},
                      InitCase{"CantCreateThreads", flagsOnly(CKF_LIBRARY_CANT_CREATE_OS_THREADS), false, CKR_OK, 0},
                      InitCase{"Callbacks", withCallbacks(), false, CKR_OK, frontlocks},
                      InitCase{"CallbacksCantCreateThreads", withCallbacks(CKF_LIBRARY_CANT_CREATE_OS_THREADS), false,
                               CKR_OK, frontlocks},
                      // Either may be used; the front takes the OS's locks, which need no callback.
                      InitCase{"CallbacksAndOsLocking", withCallbacks(CKF_OS_LOCKING_OK), false, CKR_OK, 0},
                      InitCase{"NoCreateMutex", without(withCallbacks(), 0), false, CKR_ARGUMENTS_BAD, 0},
                      InitCase{"NoDestroyMutex", without(withCallbacks(), 1), false, CKR_ARGUMENTS_BAD, 0},
                      InitCase{"NoLockMutex", without(withCallbacks(), 2), false, CKR_ARGUMENTS_BAD, 0},
                      InitCase{"NoUnlockMutexWithOsLocking", without(withCallbacks(CKF_OS_LOCKING_OK), 3), false,
                               CKR_ARGUMENTS_BAD, 0},
                      InitCase{"Reserved", reserved(), false, CKR_ARGUMENTS_BAD, 0}),
    [](const auto& info) { return std::string(info.param.name); });

using FrontModule = Module;

TEST_F(FrontModule, FailingCreateMutexIsPassedOnAndLeavesItUninitialised)
{
    resetCalls();
    // failAfter is -1 after the reset, so the first CreateMutex is refused and there is nothing to
    // destroy.
    calls.createAnswer = CKR_HOST_MEMORY;
    CK_C_INITIALIZE_ARGS args = withCallbacks();
    EXPECT_RV(CKR_HOST_MEMORY, f->C_Initialize(&args));
    CK_INFO info = {};
    EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_GetInfo(&info));
    // A CreateMutex that fails part of the way: those made before it are destroyed.
    resetCalls();
    calls.failAfter = 5;
    calls.createAnswer = CKR_HOST_MEMORY;
    EXPECT_RV(CKR_HOST_MEMORY, f->C_Initialize(&args));
    // Calls 0 to 4 made a mutex and the sixth was refused, so exactly five must go back. The
    // refused one must not be destroyed, for no mutex came with it.
    EXPECT_EQ(5, calls.destroy.load());
    EXPECT_TRUE(sameMadeAndDestroyed());
    EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_GetInfo(&info));
    // This alone lets all creates succeed again. failAfter is still 5 but counts only beside an
    // answer other than CKR_OK. The C_Initialize that follows shows that the failed ones left
    // nothing behind.
    calls.createAnswer = CKR_OK;
    EXPECT_RV(CKR_OK, f->C_Initialize(&args));
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

TEST_F(FrontModule, FailingLockMutexIsTheAnswerAndChangesNothing)
{
    resetCalls();
    CK_C_INITIALIZE_ARGS args = withCallbacks();
    ASSERT_RV(CKR_OK, f->C_Initialize(&args));
    const CK_SESSION_HANDLE h = openOne(f);
    // Set after the open, which needs its locks to succeed. From here every lock is refused until
    // the answer is put back.
    calls.lockAnswer = CKR_MUTEX_BAD;
    std::string out = traced(f, [&] { EXPECT_RV(CKR_MUTEX_BAD, f->C_CloseSession(h)); });
    EXPECT_EQ("VelmorVault: C_CloseSession()\n", out) << "the call is traced once all the same";
    calls.lockAnswer = CKR_OK;
    // A close that had taken effect in spite of its error would make this one answer that the
    // session is gone.
    EXPECT_RV(CKR_OK, f->C_CloseSession(h)) << "the session was left open";
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

// Loaded afresh, the PINs are read at the first C_Initialize that succeeds,
// not at one refused for its arguments.
TEST_F(FrontModule, PinsAreReadAtTheFirstSuccessfulInitialize)
{
    // Callbacks without LockMutex, which is refused for its arguments before the PIN in the
    // environment may be taken.
    CK_C_INITIALIZE_ARGS partial = without(withCallbacks(), 2);
    setenv("VELMORVAULT_USER_PIN", "early-pin", 1);
    ASSERT_RV(CKR_ARGUMENTS_BAD, f->C_Initialize(&partial));
    setenv("VELMORVAULT_USER_PIN", "later-pin", 1);
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
    // Removed before the login, so the login can succeed only with a PIN kept since C_Initialize.
    unsetenv("VELMORVAULT_USER_PIN");
    const CK_SESSION_HANDLE h = openOne(f);
    // Spelt out by character so that sizeof is the PIN's length, 9; a string literal would add its
    // closing NUL.
    CK_UTF8CHAR pin[] = {'l', 'a', 't', 'e', 'r', '-', 'p', 'i', 'n'};
    EXPECT_RV(CKR_OK, f->C_Login(h, CKU_USER, pin, sizeof pin));
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

// ---- sessions ----------------------------------------------------------------------

using Sessions = Initialized;

using FrontSessions = Sessions;

TEST_F(FrontSessions, HandlesAreTheLowestFreeAndCounted)
{
    EXPECT_EQ(1u, openOne(f));
    EXPECT_EQ(2u, openOne(f));
    EXPECT_EQ(3u, openOne(f));
    EXPECT_EQ(3u, tokenInfo(f).ulSessionCount);
    // Leaves 1 and 3 open. The next open must fill the gap with 2, and the one after it, with no
    // gap left, gets 4.
    EXPECT_RV(CKR_OK, f->C_CloseSession(2));
    EXPECT_EQ(2u, tokenInfo(f).ulSessionCount);
    EXPECT_EQ(2u, openOne(f));
    EXPECT_EQ(4u, openOne(f));
    // Every session here is read-only, so none may be counted as read-write.
    EXPECT_EQ(0u, tokenInfo(f).ulRwSessionCount);
}

TEST_F(FrontSessions, UpToTheMaximumThenSessionCount)
{
    const CK_ULONG max = tokenInfo(f).ulMaxSessionCount;
    ASSERT_GE(max, 64u);
    // Stops at the first handle that is not the next in order, since the rest of the test takes
    // max for a session's handle.
    for (CK_ULONG i = 1; i <= max; ++i)
        ASSERT_EQ(i, openOne(f));
    EXPECT_EQ(max, tokenInfo(f).ulSessionCount);
    CK_SESSION_HANDLE h = 0;
    EXPECT_RV(CKR_SESSION_COUNT, f->C_OpenSession(0, serial, nullptr, nullptr, &h));
    // A refused open leaves the caller's handle as it was.
    EXPECT_EQ(0u, h);
    // Both faults hold here, a slot that does not exist and a full table, and the answer tells
    // which is looked at first.
    EXPECT_RV(CKR_SLOT_ID_INVALID, f->C_OpenSession(1, serial, nullptr, nullptr, &h)) << "the slot is tested first";
    startDigest(f, max, CKM_SHA_1);
    feedDigest(f, max, bytes("abc"));
    EXPECT_EQ(reference(CKM_SHA_1, bytes("abc")), finishDigest(f, max)) << "the last session works";
    // A gap in the middle of a full table: with 64 sessions, 32 is closed and the next open must
    // find 32 again.
    EXPECT_RV(CKR_OK, f->C_CloseSession(max / 2));
    EXPECT_EQ(max / 2, openOne(f));
}

// A refused open, with others open, changes nothing in the sessions there are.
struct RefusedOpen {
    const char* name;
    CK_FLAGS flags;
    // True passes no place for the new handle. The check that the handle is still 0 then holds by
    // itself.
    bool nullHandle;
    CK_RV expected;
};

class SecondOpen : public Initialized, public ::testing::WithParamInterface<RefusedOpen> {};

// A login and a half-fed digest are set up before the refused open and looked at after it, so a
// refusal that reset the token or the session's operation would show in one of them.
TEST_P(SecondOpen, IsRefusedAndTouchesNothing)
{
    const RefusedOpen& c = GetParam();
    const CK_SESSION_HANDLE h = openOne(f);
    ASSERT_RV(CKR_OK, logIn(f, h));
    startDigest(f, h, CKM_MD5);
    feedDigest(f, h, bytes("message "));
    CK_SESSION_HANDLE other = 0;
    EXPECT_RV(c.expected, f->C_OpenSession(0, c.flags, nullptr, nullptr, c.nullHandle ? nullptr : &other));
    EXPECT_EQ(0u, other);
    EXPECT_EQ(1u, tokenInfo(f).ulSessionCount);
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, sessionInfo(f, h).state);
    // The rest of the text goes in after the refusal; the digest is right only if the first eight
    // bytes are still there.
    feedDigest(f, h, bytes("digest"));
    EXPECT_EQ(reference(CKM_MD5, bytes("message digest")), finishDigest(f, h));
    // The refused open took no place in the table, or this would be 3.
    EXPECT_EQ(2u, openOne(f)) << "and the next open gets the next handle";
}

INSTANTIATE_TEST_SUITE_P(Front, SecondOpen,
                         ::testing::Values(RefusedOpen{"ReadWrite", serial | CKF_RW_SESSION, false,
                                                       CKR_TOKEN_WRITE_PROTECTED},
                                           RefusedOpen{"NotSerial", 0, false, CKR_SESSION_PARALLEL_NOT_SUPPORTED},
                                           RefusedOpen{"NullHandle", serial, true, CKR_DATA_INVALID}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two digests of different kinds and a search are begun first and then fed in turn, so each call
// finds another session's operation as the latest. One state shared among them would mix the data
// or lose an operation.
TEST_F(FrontSessions, EachHasItsOwnOperations)
{
    const CK_SESSION_HANDLE a = openOne(f), b = openOne(f), c = openOne(f);
    startDigest(f, a, CKM_SHA_1);
    startDigest(f, b, CKM_MD5);
    CK_OBJECT_CLASS cert = CKO_CERTIFICATE;
    CK_ATTRIBUTE byClass = {CKA_CLASS, &cert, sizeof cert};
    EXPECT_RV(CKR_OK, f->C_FindObjectsInit(c, &byClass, 1));
    feedDigest(f, a, bytes("ab"));
    feedDigest(f, b, bytes("message "));
    feedDigest(f, a, bytes("c"));
    CK_OBJECT_HANDLE found[4] = {};
    CK_ULONG n = 0;
    EXPECT_RV(CKR_OK, f->C_FindObjects(c, found, 4, &n));
    ASSERT_EQ(1u, n);
    // The token's one certificate is object 3, which the test of mixed calls below reads as well.
    EXPECT_EQ(3u, found[0]);
    feedDigest(f, b, bytes("digest"));
    EXPECT_EQ(reference(CKM_SHA_1, bytes("abc")), finishDigest(f, a));
    EXPECT_EQ(reference(CKM_MD5, bytes("message digest")), finishDigest(f, b));
    // The search is still open in this session, so the answer also shows that a search does not
    // pass for a digest. n only serves as the place for the length.
    EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, f->C_DigestFinal(c, nullptr, &n)) << "the search session has no digest";
    CK_BYTE one = 0;
    EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, f->C_DigestUpdate(a, &one, 1)) << "a's digest is over";
}

TEST_F(FrontSessions, SavedStateMovesFromOneSessionToAnother)
{
    const CK_SESSION_HANDLE a = openOne(f), b = openOne(f);
    startDigest(f, a, CKM_SHA_1);
    feedDigest(f, a, bytes("first half, "));
    std::vector<unsigned char> state(256);
    CK_ULONG len = static_cast<CK_ULONG>(state.size());
    ASSERT_RV(CKR_OK, f->C_GetOperationState(a, state.data(), &len));
    // This call is refused, and it must leave state and len alone: the next line hands b the bytes
    // and the length that a's call wrote.
    EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, f->C_GetOperationState(b, state.data(), &len));
    // The two zeros are the key handles, which a digest does not need. b has begun no digest of
    // its own; the state alone gives it one.
    ASSERT_RV(CKR_OK, f->C_SetOperationState(b, state.data(), len, 0, 0));
    // a goes on after its state was read, so saving must neither end nor change the digest it
    // copies. Both sessions have to reach the same result.
    feedDigest(f, a, bytes("second half"));
    feedDigest(f, b, bytes("second half"));
    const auto expected = reference(CKM_SHA_1, bytes("first half, second half"));
    EXPECT_EQ(expected, finishDigest(f, b));
    EXPECT_EQ(expected, finishDigest(f, a));
}

TEST_F(FrontSessions, ClosingOneLeavesTheOthersAsTheyWere)
{
    const CK_SESSION_HANDLE a = openOne(f), b = openOne(f);
    startDigest(f, a, CKM_SHA_1);
    feedDigest(f, a, bytes("ab"));
    startDigest(f, b, CKM_MD5);
    EXPECT_RV(CKR_OK, f->C_CloseSession(b));
    // The data pointer is null as well, so the handle is judged first. A bad handle gives
    // CKR_SESSION_HANDLE_INVALID while another session is open and CKR_SESSION_CLOSED once none
    // is, as the end of this test shows.
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_DigestUpdate(b, nullptr, 0)) << "a closed handle, others open";
    feedDigest(f, a, bytes("c"));
    EXPECT_EQ(reference(CKM_SHA_1, bytes("abc")), finishDigest(f, a));
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_CloseSession(b));
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_GetSessionInfo(0, nullptr));
    // The largest handle there can be, far beyond the table, must be refused and not used as an
    // index. The 0 before it is the other edge, since handles start at 1.
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_GetSessionInfo(~CK_ULONG{0}, nullptr));
    EXPECT_RV(CKR_OK, f->C_CloseSession(a));
    CK_SESSION_INFO info = {};
    EXPECT_RV(CKR_SESSION_CLOSED, f->C_GetSessionInfo(a, &info)) << "none open: closed, as in the module";
}

TEST_F(FrontSessions, CloseAllClosesEveryOne)
{
    openOne(f);
    openOne(f);
    EXPECT_RV(CKR_OK, f->C_CloseAllSessions(0));
    EXPECT_EQ(0u, tokenInfo(f).ulSessionCount);
    CK_SESSION_INFO info = {};
    EXPECT_RV(CKR_SESSION_CLOSED, f->C_GetSessionInfo(2, &info));
    // All places are free again, so the numbering starts at 1.
    EXPECT_EQ(1u, openOne(f));
}

TEST_F(FrontSessions, LoginIsTheTokensForEverySession)
{
    const CK_SESSION_HANDLE a = openOne(f), b = openOne(f);
    ASSERT_RV(CKR_OK, logIn(f, a));
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, sessionInfo(f, b).state);
    // The login belongs to the token, so a second one is refused even from a session that never
    // logged in.
    EXPECT_RV(CKR_USER_ALREADY_LOGGED_IN, logIn(f, b));
    const CK_SESSION_HANDLE c = openOne(f);
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, sessionInfo(f, c).state) << "a session opened while logged in is logged in";
    CK_ULONG size = 0;
    EXPECT_RV(CKR_OK, f->C_GetObjectSize(c, 1, &size)) << "and sees the private key";
    // The logout comes from a session other than the one that logged in, and it must end the login
    // for all three.
    EXPECT_RV(CKR_OK, f->C_Logout(b));
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, sessionInfo(f, a).state);
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, sessionInfo(f, c).state);
    // Object 1 is the private key. Without a login it answers as if there were no such object,
    // where c could read its size just before.
    EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, f->C_GetObjectSize(a, 1, &size));
}

TEST_F(FrontSessions, ClosingTheLastLogsOut)
{
    const CK_SESSION_HANDLE a = openOne(f), b = openOne(f);
    ASSERT_RV(CKR_OK, logIn(f, a));
    EXPECT_RV(CKR_OK, f->C_CloseSession(a));
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, sessionInfo(f, b).state) << "not the last: still logged in";
    EXPECT_RV(CKR_OK, f->C_CloseSession(b));
    // A new session shows the state of the token: public, because closing b left no session to
    // hold the login.
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, sessionInfo(f, openOne(f)).state);
}

// ---- the trace: one line a call, whoever answers it ---------------------------------------

TEST_F(FrontSessions, FrontAnswersAreTracedOnceEach)
{
    const CK_SESSION_HANDLE a = openOne(f);
    CK_SESSION_HANDLE b = 0;
    EXPECT_EQ("VelmorVault: C_OpenSession()\n",
              traced(f, [&] { EXPECT_RV(CKR_OK, f->C_OpenSession(0, serial, nullptr, nullptr, &b)); }));
    // The call before was an open that gave b, and this one is for a. Whatever the front does to
    // change over must add no line of its own.
    EXPECT_EQ("VelmorVault: C_GetSessionInfo()\n", traced(f, [&] { sessionInfo(f, a).state; })) << "a switch of session";
    EXPECT_EQ("VelmorVault: C_GetTokenInfo()\n", traced(f, [&] { tokenInfo(f); }));
    EXPECT_EQ("VelmorVault: C_CloseSession()\n", traced(f, [&] { EXPECT_RV(CKR_OK, f->C_CloseSession(b)); }));
    // This closes the last session, which also ends any login, and it is still one line.
    EXPECT_EQ("VelmorVault: C_CloseSession()\n", traced(f, [&] { EXPECT_RV(CKR_OK, f->C_CloseSession(a)); }));
    EXPECT_EQ("VelmorVault: C_GetFunctionList()\n", traced(f, [&] {
                  CK_FUNCTION_LIST* list = nullptr;
                  EXPECT_RV(CKR_OK, f->C_GetFunctionList(&list));
                  EXPECT_EQ(f, list) << "the front's own list";
              }));
}

// ---- fork ----------------------------------------------------------------------------

// Not on Windows, which has no fork.
#ifndef _WIN32

TEST_F(FrontSessions, ForkedChildInitialisesItsOwnAndTheParentGoesOn)
{
    const CK_SESSION_HANDLE a = openOne(f), b = openOne(f);
    startDigest(f, b, CKM_SHA_1);
    feedDigest(f, b, bytes("ab"));
    // The child gets a copy of the front with two sessions open and a digest half fed. It must
    // find itself uninitialised, while nothing it does may reach the parent's copy.
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        // Plain exit codes: gtest's assertions do not cross the fork.
        CK_INFO info = {};
        // The first step that fails sets the code and the later steps are skipped, so the exit
        // status names one step.
        int code = 0;
        if (f->C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED)
            code = 1;
        else if (f->C_Initialize(nullptr) != CKR_OK)
            code = 2;
        CK_SESSION_HANDLE h = 0;
        // The handle must be 1: a 3 would mean that the parent's two sessions had come along into
        // the child.
        if (code == 0 && (f->C_OpenSession(0, serial, nullptr, nullptr, &h) != CKR_OK || h != 1))
            code = 3;
        CK_TOKEN_INFO token = {};
        if (code == 0 && (f->C_GetTokenInfo(0, &token) != CKR_OK || token.ulSessionCount != 1))
            code = 4;
        if (code == 0 && f->C_Finalize(nullptr) != CKR_OK)
            code = 5;
        // Leaves without exit handlers and without flushing the output buffers copied from the
        // parent, which would otherwise be written twice.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1 initialised after fork, 2 C_Initialize, 3 open, 4 count, 5 finalize";
    EXPECT_EQ(2u, tokenInfo(f).ulSessionCount);
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, sessionInfo(f, a).state);
    // The digest begun before the fork is finished after the child has initialised, opened and
    // finalised in its own copy.
    feedDigest(f, b, bytes("c"));
    EXPECT_EQ(reference(CKM_SHA_1, bytes("abc")), finishDigest(f, b));
}
#endif

// ---- threads --------------------------------------------------------------------------

TEST_F(FrontSessions, BlockedWaitLetsOtherThreadsCallUntilFinalize)
{
    // Read while the waiter still runs, so it is atomic. waited is read only after the join, which
    // already orders the two threads.
    std::atomic<bool> returned{false};
    CK_RV waited = CKR_OK;
    std::thread waiter([&] {
        CK_SLOT_ID slot = 0;
        // Without CKF_DONT_BLOCK this call stays inside the front until something happens, and it
        // must hold no lock that the calls below need.
        waited = f->C_WaitForSlotEvent(0, &slot, nullptr);
        returned = true;
    });
    const CK_SESSION_HANDLE h = openOne(f);
    for (int i = 0; i < 20; ++i) {
        startDigest(f, h, CKM_MD5);
        feedDigest(f, h, bytes("abc"));
        EXPECT_EQ(reference(CKM_MD5, bytes("abc")), finishDigest(f, h));
    }
    // Gives a wait that ends too early time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned) << "the wait goes on while nothing finalises";
    // Finalising is what ends the wait, so the join has to come after it; before it, the join
    // would never return.
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    waiter.join();
    EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, waited);
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));  // for the fixture's C_Finalize
}

// Threads in sessions of their own, each mixing calls, every digest checked
// against OpenSSL. Bounded by a count of rounds, not by time; run under
// ThreadSanitizer too.
class Threads : public Module, public ::testing::WithParamInterface<int> {};

TEST_P(Threads, InTheirOwnSessionsGetTheirOwnResults)
{
    resetCalls();
    CK_C_INITIALIZE_ARGS os = flagsOnly(CKF_OS_LOCKING_OK);
    CK_C_INITIALIZE_ARGS app = withCallbacks();
    ASSERT_RV(CKR_OK, f->C_Initialize(GetParam() == 0 ? &os : &app));
    constexpr int threads = 8, rounds = 150;
    // The threads count their failures and the main thread checks the sum after the join, so one
    // check covers all 8 times 150 digests.
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // Seeded with the thread's number: each thread has its own data, the same in every
            // run.
            std::mt19937 random(static_cast<unsigned>(t));
            CK_SESSION_HANDLE h = 0;
            if (f->C_OpenSession(0, serial, nullptr, nullptr, &h) != CKR_OK) {
                ++failures;
                return;
            }
            for (int r = 0; r < rounds; ++r) {
                // Kinds alternate by round and by thread: in round 0, thread 0 takes MD5 and
                // thread 1 SHA-1, so both kinds are at work at once.
                const CK_MECHANISM_TYPE type = (r + t) % 2 ? CKM_SHA_1 : CKM_MD5;
                std::vector<unsigned char> data(random() % 3000);
                for (unsigned char& byte : data)
                    byte = static_cast<unsigned char>(random());
                CK_MECHANISM m = {type, nullptr, 0};
                CK_RV rv = f->C_DigestInit(h, &m);
                // Empty data would make this a division by zero. Otherwise the cut lies from 0 to
                // one less than the size, so the first part may be empty and the second never is.
                const std::size_t cut = data.empty() ? 0 : random() % data.size();
                if (rv == CKR_OK)
                    rv = f->C_DigestUpdate(h, data.data(), static_cast<CK_ULONG>(cut));
                CK_SESSION_INFO info = {};
                // A query between the two updates, which must not disturb the digest open in the
                // same session.
                if (rv == CKR_OK)
                    rv = f->C_GetSessionInfo(h, &info);
                if (rv == CKR_OK)
                    rv = f->C_DigestUpdate(h, data.data() + cut, static_cast<CK_ULONG>(data.size() - cut));
                unsigned char out[20];
                CK_ULONG len = sizeof out;
                if (rv == CKR_OK)
                    rv = f->C_DigestFinal(h, out, &len);
                // The result is read only if every call succeeded, as out is not filled otherwise.
                // len tells the kinds apart: 16 bytes for MD5, 20 for SHA-1.
                if (rv != CKR_OK || std::vector<unsigned char>(out, out + len) != reference(type, data))
                    ++failures;
            }
            if (f->C_CloseSession(h) != CKR_OK)
                ++failures;
        });
    for (std::thread& t : pool)
        t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0u, tokenInfo(f).ulSessionCount);
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    // With the OS's locks both counts are 0. With the callbacks, each lock taken by any thread
    // must have been released.
    EXPECT_EQ(calls.lock, calls.unlock);
}

INSTANTIATE_TEST_SUITE_P(Front, Threads, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "OsMutex" : "ApplicationMutex"; });

// ---- the fault schedule across sessions ---------------------------------------------

namespace {

// The schedule is in the environment only during C_Initialize, which is when the front takes it,
// so later initialisations do not inherit it.
CK_RV initializeWithFaults(CK_FUNCTION_LIST* f, const char* schedule)
{
    setenv("VELMORVAULT_FAULTS", schedule, 1);
    const CK_RV rv = f->C_Initialize(nullptr);
    unsetenv("VELMORVAULT_FAULTS");
    return rv;
}

}  // namespace

// A restart ends every session; new ones are given handles from 1 again, so a
// stale handle may name a new session.
TEST_F(FrontModule, RestartEndsEverySessionAndHandlesStartAgain)
{
    // The restart comes with the first C_GetSessionInfo, so nothing before the call that is meant
    // to meet it may ask for a session's info.
    ASSERT_RV(CKR_OK, initializeWithFaults(f, "C_GetSessionInfo=@1 restart"));
    const CK_SESSION_HANDLE a = openOne(f), b = openOne(f), c = openOne(f);
    ASSERT_RV(CKR_OK, logIn(f, b));
    startDigest(f, c, CKM_SHA_1);
    CK_SESSION_INFO info = {};
    EXPECT_RV(CKR_DEVICE_ERROR, f->C_GetSessionInfo(b, &info));
    EXPECT_EQ(0u, tokenInfo(f).ulSessionCount);
    CK_BYTE data[1] = {0};
    // No session is open after the restart, hence closed and not an invalid handle.
    EXPECT_RV(CKR_SESSION_CLOSED, f->C_DigestUpdate(c, data, 1));
    EXPECT_EQ(a, openOne(f)) << "the lowest free handle again";
    // The number a is valid again but names a new session, so what is missing is the digest, not
    // the handle.
    EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, f->C_DigestUpdate(a, data, 1)) << "a new session, with nothing of c's";
    EXPECT_EQ(static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION), sessionInfo(f, a).state) << "and no login";
    // c was 3 and only session 1 is open, so its old number is now an invalid handle.
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_GetSessionInfo(c, &info));
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

// The session pool runs dry after two sessions.
TEST_F(FrontModule, SessionPoolRunsDryOnSchedule)
{
    // From the third C_OpenSession on, each is refused. The front's own table has room for far
    // more, so the answer below can come only from the schedule.
    ASSERT_RV(CKR_OK, initializeWithFaults(f, "C_OpenSession=@3+ rv(CKR_SESSION_COUNT)"));
    (void)openOne(f);
    (void)openOne(f);
    CK_SESSION_HANDLE h = 0;
    EXPECT_RV(CKR_SESSION_COUNT, f->C_OpenSession(0, serial, nullptr, nullptr, &h));
    EXPECT_EQ(2u, tokenInfo(f).ulSessionCount);
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

// A blocked wait returns when another thread's call takes the token out.
TEST_F(FrontModule, BlockedWaitReturnsForAnotherThreadsRemoval)
{
    ASSERT_RV(CKR_OK, initializeWithFaults(f, "C_GetSessionInfo=@1 remove"));
    const CK_SESSION_HANDLE h = openOne(f);
    // Starts as an error, and slot as 99, so that the CKR_OK and the 0 checked at the end must
    // have been written by the wait.
    std::atomic<CK_RV> waited{CKR_GENERAL_ERROR};
    CK_SLOT_ID slot = 99;
    std::thread waiter([&] { waited = f->C_WaitForSlotEvent(0, &slot, nullptr); });
    CK_SESSION_INFO info = {};
    EXPECT_RV(CKR_DEVICE_REMOVED, f->C_GetSessionInfo(h, &info));
    // Returns only because the removal ended the wait: nothing has finalised the front yet.
    waiter.join();
    EXPECT_RV(CKR_OK, waited.load());
    EXPECT_EQ(0u, slot);
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

// ---- sessions at work at once ------------------------------------------------------

namespace {

// A digest of `data` in session h, cut in two; the answers of a call refused
// because another thread closed the session are what a closed session gets.
bool digestOrClosed(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h, const std::vector<unsigned char>& data, bool& done)
{
    // A free handle gives one of the first two answers, depending on whether other sessions are
    // open. The third comes when the handle was closed and opened again between two calls: it is
    // valid, but the new session has no digest.
    const auto closed = [](CK_RV rv) {
        return rv == CKR_SESSION_CLOSED || rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_OPERATION_NOT_INITIALIZED;
    };
    // Cleared first, so every early return reports that no digest was completed.
    done = false;
    CK_MECHANISM m = {CKM_SHA_1, nullptr, 0};
    CK_RV rv = f->C_DigestInit(h, &m);
    if (rv != CKR_OK)
        return closed(rv);
    const std::size_t cut = data.size() / 2;
    rv = f->C_DigestUpdate(h, const_cast<unsigned char*>(data.data()), static_cast<CK_ULONG>(cut));
    if (rv != CKR_OK)
        return closed(rv);
    unsigned char out[20];
    CK_ULONG len = sizeof out;
    // C_Digest here ends the digest that the update began: it takes the second half and must give
    // the digest of both, which is compared with that of the whole data.
    rv = f->C_Digest(h, const_cast<unsigned char*>(data.data() + cut), static_cast<CK_ULONG>(data.size() - cut), out,
                     &len);
    if (rv != CKR_OK)
        return closed(rv);
    // A digest that completes is this session's own, never another's.
    std::vector<unsigned char> whole(data);
    done = true;
    return std::vector<unsigned char>(out, out + len) == reference(CKM_SHA_1, whole);
}

}  // namespace

// Threads in sessions of their own, threads sharing a session for queries, and
// a session closed and opened again under a thread digesting in it. Only the
// main thread opens and closes while the others run: handles are given lowest
// free first, so a handle closed under the digesting thread could otherwise be
// another thread's session by the time it is used again, which no application
// can do soundly either.
TEST_F(FrontModule, MixedCallsFromManyThreadsStaySound)
{
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
    const CK_SESSION_HANDLE shared = openOne(f);
    // The handles are 1 for the shared session, 2 for this one and 3 to 6 for the threads' own.
    CK_SESSION_HANDLE churned = openOne(f);
    CK_SESSION_HANDLE own[4] = {};
    for (CK_SESSION_HANDLE& h : own)
        h = openOne(f);
    std::atomic<int> failures{0}, completed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t)
        pool.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            for (int r = 0; r < 60; ++r) {
                std::vector<unsigned char> data(random() % 5000);
                for (unsigned char& byte : data)
                    byte = static_cast<unsigned char>(random());
                bool done = false;
                // Nobody closes these sessions, so an answer that a close would explain is a
                // failure here too.
                if (!digestOrClosed(f, own[t], data, done) || !done)
                    ++failures;
            }
        });
    for (int t = 0; t < 2; ++t)
        pool.emplace_back([&] {
            for (int r = 0; r < 400; ++r) {
                CK_SESSION_INFO info = {};
                CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
                CK_ATTRIBUTE tmpl = {CKA_CLASS, &cls, sizeof cls};
                if (f->C_GetSessionInfo(shared, &info) != CKR_OK || info.flags != serial)
                    ++failures;
                CK_TOKEN_INFO token = {};
                if (f->C_GetTokenInfo(0, &token) != CKR_OK || token.ulSessionCount < 1)  // the shared one at least
                    ++failures;
                if (f->C_GetAttributeValue(shared, 3, &tmpl, 1) != CKR_OK || cls != CKO_CERTIFICATE)
                    ++failures;
            }
        });
    // Written by the main thread while the digesting thread reads it, hence atomic.
    std::atomic<CK_SESSION_HANDLE> target{churned};
    pool.emplace_back([&] {
        std::mt19937 random(99);
        while (!stop) {
            std::vector<unsigned char> data(random() % 3000);
            for (unsigned char& byte : data)
                byte = static_cast<unsigned char>(random());
            bool done = false;
            // The handle is read once for a whole digest, so its calls may straddle a close and a
            // new open. C_DigestInit may reach the old session and the update the new one, which
            // then answers that no digest was begun.
            if (!digestOrClosed(f, target.load(), data, done))
                ++failures;
            completed += done;
        }
    });
    for (int r = 0; r < 200; ++r) {
        // All other sessions stay open, so 2 is the lowest free handle after each close and the
        // open below gets it back. The digesting thread thus meets a new session under the number
        // it already holds.
        if (f->C_CloseSession(target.load()) != CKR_OK)
            ++failures;
        CK_SESSION_HANDLE h = 0;
        if (f->C_OpenSession(0, serial, nullptr, nullptr, &h) != CKR_OK)
            ++failures;
        target = h;
    }
    // Must come before the joins, since the digesting thread runs until it sees this.
    stop = true;
    for (std::thread& t : pool)
        t.join();
    EXPECT_EQ(0, failures.load());
    for (const CK_SESSION_HANDLE h : own)
        EXPECT_RV(CKR_OK, f->C_CloseSession(h));
    EXPECT_RV(CKR_OK, f->C_CloseSession(shared));
    EXPECT_RV(CKR_OK, f->C_CloseSession(target.load()));
    EXPECT_EQ(0u, tokenInfo(f).ulSessionCount);
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

// The digest primitives keep nothing but their context: SHA-1 and MD5 on
// contexts of their own, from several threads at once.
TEST(FrontPrimitives, ContextsOfTheirOwnInThreads)
{
    using Init = void (*)(sha1ctx*);
    using Update = void (*)(sha1ctx*, const unsigned char*, std::uint32_t);
    using Final = void (*)(unsigned char*, sha1ctx*);
    // Found by name in the loaded library, so the compiler cannot check the signature: the cast
    // must match the function's real parameters.
    const auto init = reinterpret_cast<Init>(symbol("SHA1Init"));
    const auto update = reinterpret_cast<Update>(symbol("SHA1Update"));
    const auto final = reinterpret_cast<Final>(symbol("SHA1Final"));
    // Stops before a null pointer is called.
    ASSERT_TRUE(init != nullptr && update != nullptr && final != nullptr) << loadError();
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t)
        pool.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) + 100);
            for (int r = 0; r < 50; ++r) {
                std::vector<unsigned char> data(random() % 4000);
                for (unsigned char& byte : data)
                    byte = static_cast<unsigned char>(random());
                // One context for each digest, on the thread's own stack. With nothing shared
                // between the threads, a wrong result points to hidden state in the primitives.
                sha1ctx c;
                init(&c);
                const std::size_t cut = data.empty() ? 0 : random() % data.size();
                update(&c, data.data(), static_cast<std::uint32_t>(cut));
                update(&c, data.data() + cut, static_cast<std::uint32_t>(data.size() - cut));
                unsigned char out[20];
                final(out, &c);
                if (std::vector<unsigned char>(out, out + 20) != reference(CKM_SHA_1, data))
                    ++failures;
            }
        });
    for (std::thread& t : pool)
        t.join();
    EXPECT_EQ(0, failures.load());
}

#ifndef _WIN32  // msvcrt's rand() sequence is each thread's own
// Many threads draw random bytes at once: every call is answered, and each
// draw is a run of the process's one sequence, taken whole by one call.
TEST_F(FrontModule, RandomDrawsFromManyThreadsAreWholeRunsOfTheSequence)
{
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
    const CK_SESSION_HANDLE first = openOne(f);
    CK_BYTE seed[] = {'v', 'v'};
    ASSERT_RV(CKR_OK, f->C_SeedRandom(first, seed, sizeof seed));
    // The sequence as one thread sees it, then the same again, seeded the same.
    std::vector<unsigned char> alone(8 * 40 * 16);
    // Draws 5120 bytes in one call, which the threads will take as 320 runs of 16.
    ASSERT_RV(CKR_OK, f->C_GenerateRandom(first, alone.data(), static_cast<CK_ULONG>(alone.size())));
    // The same seed starts the sequence again, so that the threads draw the very bytes held in
    // alone. No other draw may come between this and them.
    ASSERT_RV(CKR_OK, f->C_SeedRandom(first, seed, sizeof seed));
    std::atomic<int> failures{0};
    // Sized before the threads start, so the outer vector never moves under them.
    std::vector<std::vector<unsigned char>> draws(8 * 40);
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t)
        pool.emplace_back([&, t] {
            CK_SESSION_HANDLE h = 0;
            if (f->C_OpenSession(0, serial, nullptr, nullptr, &h) != CKR_OK) {
                ++failures;
                return;
            }
            for (int r = 0; r < 40; ++r) {
                // Each thread writes only its own 40 places, thread 2 in round 5 number 85, so no
                // lock is needed.
                std::vector<unsigned char>& out = draws[static_cast<std::size_t>(t * 40 + r)];
                out.resize(16);
                if (f->C_GenerateRandom(h, out.data(), 16) != CKR_OK)
                    ++failures;
            }
            (void)f->C_CloseSession(h);
        });
    for (std::thread& t : pool)
        t.join();
    EXPECT_EQ(0, failures.load());
    // Every draw is one of the sequence's 16-byte runs, and no run went to two calls.
    std::vector<bool> taken(draws.size(), false);
    // There are as many draws as runs and each match uses up a run, so if every draw finds one,
    // the whole sequence was given out once. The order is left open, as it depends on which thread
    // came first.
    for (const auto& d : draws) {
        bool found = false;
        // Runs start only at multiples of 16: a draw that began 8 bytes into a run, or that was
        // mixed with another thread's, should match none of them.
        for (std::size_t k = 0; k < taken.size() && !found; ++k)
            if (!taken[k] && std::equal(d.begin(), d.end(), alone.begin() + static_cast<std::ptrdiff_t>(16 * k))) {
                taken[k] = true;
                found = true;
            }
        EXPECT_TRUE(found) << "a draw that is no whole run of the sequence";
    }
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}
#endif
