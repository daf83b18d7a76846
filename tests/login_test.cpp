// SPDX-License-Identifier: MIT
// Login, logout, the PIN try counters and the PIN settings.
#include "module.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>

using namespace vv;

namespace {

// The token's flags with every PIN at full tries, and the user PIN's three
// try flags; the SO PIN's flags never show in a read-only session.
constexpr CK_FLAGS fresh = 0x46F;
// Same bits as CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY and CKF_USER_PIN_LOCKED in PKCS #11.
// The tests expect countLow after one wrong PIN, countLow and finalTry after two, and countLow and
// locked after three: finalTry goes when the lock comes.
constexpr CK_FLAGS countLow = 0x10000;
constexpr CK_FLAGS finalTry = 0x20000;
constexpr CK_FLAGS locked = 0x40000;
// A mask over three bits, 0x100000, 0x200000 and 0x400000, so one AND against zero shows that none
// of them is set.
constexpr CK_FLAGS soFlags = 0x700000;

#if ULONG_MAX == 0xFFFFFFFFUL
// CK_ULONG is an unsigned long, which has 32 bits on Windows even in a 64-bit build, so the
// largest value is chosen by ULONG_MAX and not by the platform's pointer size.
constexpr CK_ULONG allOnes = 0xFFFFFFFFUL;
#else
constexpr CK_ULONG allOnes = 0xFFFFFFFFFFFFFFFFUL;
#endif

// Opens a read-only session, since CKF_RW_SESSION is not given, and drops the handle. The tests go
// on passing the literal 1, so they rely on a session opened after the last one closed getting
// handle 1 again.
CK_RV reopen(CK_FUNCTION_LIST* f)
{
    CK_SESSION_HANDLE h = 0;
    return f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
}

}  // namespace

// ---- one login attempt from a fresh token ------------------------------------

struct LoginCase {
    const char* name;
    CK_USER_TYPE userType;
    const char* pin;  // null: a null pPin
    // Passed as it stands and independent of the text: "tumbleaf" with 7 offers a prefix of the
    // right PIN.
    CK_ULONG length;
    CK_RV expected;
    // True for just those cases that expect CKR_PIN_INCORRECT; a refusal before the comparison
    // must leave the try counter alone.
    bool usesATry;
};

// The try counter outlives C_Finalize, so a case can start with full tries only if no earlier case
// in the same process has spent one.
class LoginAttempt : public Open, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginAttempt, AnswersAndSpendsATryOnlyOnceTheComparisonIsReached)
{
    const LoginCase& c = GetParam();
    // The state before the call is edited below into the state that should follow. Comparing whole
    // snapshots then also catches a change that no case foresaw.
    Snapshot expected = snapshot(f);
    ASSERT_EQ(fresh, expected.tokenFlags);
    EXPECT_RV(c.expected, login(f, c.userType, c.pin, c.length));
    if (c.expected == CKR_OK)
        expected.session.state = CKS_RO_USER_FUNCTIONS;
    // One try of three is gone, so the low-count flag appears without the final-try flag.
    if (c.usesATry)
        expected.tokenFlags = fresh | countLow;
    EXPECT_EQ(expected, snapshot(f));
}

// Together the cases pin down the order of the checks. Length comes first: user type 2 with length
// 2 answers CKR_PIN_LEN_RANGE, not CKR_USER_TYPE_INVALID. For the SO the read-only session is
// reported next, before a null or wrong PIN is looked at. For the user a null PIN of a valid
// length gives CKR_DATA_INVALID, and only then are bytes compared. Lengths 4 to 32 reach the
// comparison; 3 and 33 do not.
std::vector<LoginCase> loginCases()
{
    std::vector<LoginCase> cases = {
        {"RightPin", CKU_USER, "tumbleaf", 8, CKR_OK, false},
        {"Length0IsNotRead", CKU_USER, nullptr, 0, CKR_PIN_LEN_RANGE, false},
        {"Length3", CKU_USER, "tumbleaf", 3, CKR_PIN_LEN_RANGE, false},
        {"Length4IsCompared", CKU_USER, "tumb", 4, CKR_PIN_INCORRECT, true},
        {"Length7", CKU_USER, "tumbleaf", 7, CKR_PIN_INCORRECT, true},
        {"Length9", CKU_USER, "tumbleafs", 9, CKR_PIN_INCORRECT, true},
        {"Length32ZeroPadded", CKU_USER, "tumbleaf", 32, CKR_PIN_INCORRECT, true},
        {"Length33", CKU_USER, "tumbleaf", 33, CKR_PIN_LEN_RANGE, false},
        {"LengthAllOnes", CKU_USER, "tumbleaf", allOnes, CKR_PIN_LEN_RANGE, false},
        {"FirstByteWrong", CKU_USER, "Tumbleaf", 8, CKR_PIN_INCORRECT, true},
        {"LastByteWrong", CKU_USER, "tumbleaF", 8, CKR_PIN_INCORRECT, true},
        {"SoPinForTheUser", CKU_USER, "90817263", 8, CKR_PIN_INCORRECT, true},
        {"NullPin", CKU_USER, nullptr, 8, CKR_DATA_INVALID, false},
        {"NullPinOfAnotherLength", CKU_USER, nullptr, 7, CKR_DATA_INVALID, false},
        {"SoWithTheSoPin", CKU_SO, "90817263", 8, CKR_SESSION_READ_ONLY_EXISTS, false},
        {"SoWithAWrongPin", CKU_SO, "wrongpin", 8, CKR_SESSION_READ_ONLY_EXISTS, false},
        {"SoWithANullPin", CKU_SO, nullptr, 8, CKR_SESSION_READ_ONLY_EXISTS, false},
        {"SoLength3", CKU_SO, "908", 3, CKR_PIN_LEN_RANGE, false},
        {"UserType2", 2, "tumbleaf", 8, CKR_USER_TYPE_INVALID, false},
        {"UserType2Length2", 2, "tu", 2, CKR_PIN_LEN_RANGE, false},
        {"UserTypeAllOnes", allOnes, "tumbleaf", 8, CKR_USER_TYPE_INVALID, false},
    };
#if ULONG_MAX > 0xFFFFFFFFUL  // a 64-bit CK_ULONG: not in 32-bit builds, nor on Windows
    // Values whose low 32 bits look valid must not pass for them.
    cases.push_back({"LengthWithLow32BitsEight", CKU_USER, "tumbleaf", 0x100000008UL, CKR_PIN_LEN_RANGE, false});
    // Cut to 32 bits this would be 1, which is CKU_USER, and with the right PIN beside it the
    // login would succeed. The length above would likewise become 8.
    cases.push_back({"UserTypeWithLow32BitsOne", 0x100000001UL, "tumbleaf", 8, CKR_USER_TYPE_INVALID, false});
#endif
    return cases;
}

// The case's name becomes the last part of the test's name, so it must be unique in the table and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Login, LoginAttempt, ::testing::ValuesIn(loginCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- sequences of attempts ---------------------------------------------------

class Login : public Open {};

TEST_F(Login, LoggedInComesBeforeEveryOtherTest)
{
    ASSERT_RV(CKR_OK, login(f, "tumbleaf"));
    const Snapshot before = snapshot(f);
    // Each call from here on has a different fault, or none, and would get a different answer in a
    // public session: length 2, for example, would give CKR_PIN_LEN_RANGE. All must get the same
    // one here.
    EXPECT_RV(CKR_USER_ALREADY_LOGGED_IN, login(f, "tumbleaf"));
    // PKCS #11 also has CKR_USER_ANOTHER_ALREADY_LOGGED_IN for a different user type; this module
    // is expected to give the plain code for the SO too.
    EXPECT_RV(CKR_USER_ALREADY_LOGGED_IN, login(f, CKU_SO, "90817263", 8));
    EXPECT_RV(CKR_USER_ALREADY_LOGGED_IN, login(f, 2, "tumbleaf", 8));
    EXPECT_RV(CKR_USER_ALREADY_LOGGED_IN, login(f, CKU_USER, "tumbleaf", 2));
    EXPECT_RV(CKR_USER_ALREADY_LOGGED_IN, login(f, CKU_USER, nullptr, 8));
    EXPECT_RV(CKR_USER_ALREADY_LOGGED_IN, login(f, "wrong-pin"));
    // The snapshot holds the token flags, so this also shows that the wrong PIN spent no try while
    // logged in.
    EXPECT_EQ(before, snapshot(f));
    EXPECT_EQ(static_cast<CK_STATE>(CKS_RO_USER_FUNCTIONS), sessionInfo(f).state);
}

TEST_F(Login, TwoWrongThenRightRestoresAllThreeTries)
{
    EXPECT_RV(CKR_PIN_INCORRECT, login(f, "wrong-1"));
    EXPECT_EQ(fresh | countLow, tokenInfo(f).flags);
    EXPECT_RV(CKR_PIN_INCORRECT, login(f, "wrong-2"));
    EXPECT_EQ(fresh | countLow | finalTry, tokenInfo(f).flags);
    EXPECT_RV(CKR_OK, login(f, "tumbleaf"));
    EXPECT_EQ(fresh, tokenInfo(f).flags);
    // Back at three: two more wrong ones still leave the last try.
    ASSERT_RV(CKR_OK, f->C_Logout(1));
    // Had the login not restored the count, one try would be left: this attempt would lock the PIN
    // and the next would answer CKR_PIN_LOCKED instead of CKR_PIN_INCORRECT.
    EXPECT_RV(CKR_PIN_INCORRECT, login(f, "wrong-3"));
    EXPECT_RV(CKR_PIN_INCORRECT, login(f, "wrong-4"));
    EXPECT_RV(CKR_OK, login(f, "tumbleaf"));
    EXPECT_EQ(static_cast<CK_STATE>(CKS_RO_USER_FUNCTIONS), sessionInfo(f).state);
}

TEST_F(Login, ThreeWrongLockTheUserPinForTheLifeOfTheProcess)
{
    // The third wrong PIN locks but still answers CKR_PIN_INCORRECT; CKR_PIN_LOCKED starts with
    // the attempt after it.
    for (const char* wrong : {"wrong-1", "wrong-2", "wrong-3"})
        EXPECT_RV(CKR_PIN_INCORRECT, login(f, wrong));
    EXPECT_EQ(fresh | countLow | locked, tokenInfo(f).flags);

    const Snapshot before = snapshot(f);
    EXPECT_RV(CKR_PIN_LOCKED, login(f, "tumbleaf"));
    // The lock is tested before the null pointer, which would otherwise give CKR_DATA_INVALID, but
    // after the length, as the next call shows.
    EXPECT_RV(CKR_PIN_LOCKED, login(f, CKU_USER, nullptr, 8));
    EXPECT_RV(CKR_PIN_LEN_RANGE, login(f, CKU_USER, "tumbleaf", 3));
    // A locked user PIN does not alter the answer for the SO, which still stops at the read-only
    // session.
    EXPECT_RV(CKR_SESSION_READ_ONLY_EXISTS, login(f, CKU_SO, "90817263", 8));
    EXPECT_EQ(before, snapshot(f));

    ASSERT_RV(CKR_OK, f->C_CloseSession(1));
    ASSERT_RV(CKR_OK, reopen(f));
    EXPECT_RV(CKR_PIN_LOCKED, login(f, "tumbleaf"));

    // Finalizing ends the session as well, so a new one has to be opened before the lock can be
    // seen again.
    ASSERT_RV(CKR_OK, f->C_Finalize(nullptr));
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
    ASSERT_RV(CKR_OK, reopen(f));
    EXPECT_RV(CKR_PIN_LOCKED, login(f, "tumbleaf"));
    EXPECT_EQ(fresh | countLow | locked, tokenInfo(f).flags);
    EXPECT_EQ(0u, tokenInfo(f).flags & soFlags);
    EXPECT_EQ(static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION), sessionInfo(f).state);
}

// The three wrong PINs are spread over a closed session and a new initialisation. They add up to a
// lock only if neither event gives a try back.
TEST_F(Login, TriesLeftOutliveTheSessionAndTheInitialisation)
{
    EXPECT_RV(CKR_PIN_INCORRECT, login(f, "wrong-1"));
    ASSERT_RV(CKR_OK, f->C_CloseSession(1));
    ASSERT_RV(CKR_OK, reopen(f));
    EXPECT_RV(CKR_PIN_INCORRECT, login(f, "wrong-2"));
    ASSERT_RV(CKR_OK, f->C_Finalize(nullptr));
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
    ASSERT_RV(CKR_OK, reopen(f));
    // Read before the third attempt, so a count restored by C_Initialize would show here and not
    // just in the final answer.
    EXPECT_EQ(fresh | countLow | finalTry, tokenInfo(f).flags);
    EXPECT_RV(CKR_PIN_INCORRECT, login(f, "wrong-3"));
    EXPECT_RV(CKR_PIN_LOCKED, login(f, "tumbleaf"));
}

// ---- logout ------------------------------------------------------------------

TEST_F(Login, LogoutNeedsALogin)
{
    const Snapshot before = snapshot(f);
    EXPECT_RV(CKR_USER_NOT_LOGGED_IN, f->C_Logout(1));
    EXPECT_EQ(before, snapshot(f));
    ASSERT_RV(CKR_OK, login(f, "tumbleaf"));
    EXPECT_RV(CKR_OK, f->C_Logout(1));
    EXPECT_EQ(static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION), sessionInfo(f).state);
    EXPECT_RV(CKR_USER_NOT_LOGGED_IN, f->C_Logout(1));
    EXPECT_RV(CKR_OK, login(f, "tumbleaf"));
}

TEST_F(Login, LogoutChangesOnlyTheStateAndKeepsTheOperation)
{
    // A restored digest stands for any operation in progress.
    unsigned char saved[120] = {};
    // The saved state begins with this 32-bit value in the machine's own byte order; the other 116
    // bytes stay zero.
    const std::uint32_t digest = CKF_DIGEST;
    std::memcpy(saved, &digest, sizeof digest);
    // Restored before the login, so that the operation has to last through both the login and the
    // logout. The two zeros are the key handles, which a digest does not need.
    ASSERT_RV(CKR_OK, f->C_SetOperationState(1, saved, sizeof saved, 0, 0));
    ASSERT_RV(CKR_OK, login(f, "tumbleaf"));
    Snapshot expected = snapshot(f);
    // Without this an empty state before and after the logout would compare equal and prove
    // nothing about the operation.
    ASSERT_EQ(sizeof saved, expected.state.size());
    ASSERT_RV(CKR_OK, f->C_Logout(1));
    expected.session.state = CKS_RO_PUBLIC_SESSION;
    EXPECT_EQ(expected, snapshot(f));
}

TEST_F(Login, ALoginEndsWithItsSession)
{
    ASSERT_RV(CKR_OK, login(f, "tumbleaf"));
    // This is the only open session, and closing the last one logs the user out; the reopened
    // session must start public.
    ASSERT_RV(CKR_OK, f->C_CloseSession(1));
    ASSERT_RV(CKR_OK, reopen(f));
    EXPECT_EQ(static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION), sessionInfo(f).state);
    EXPECT_RV(CKR_USER_NOT_LOGGED_IN, f->C_Logout(1));
    EXPECT_RV(CKR_OK, login(f, "tumbleaf"));
}

// ---- the PINs never change ---------------------------------------------------

struct PinChange {
    const char* name;
    bool loggedIn;
    // A plain function pointer, so the lambdas in the table may capture nothing.
    CK_RV (*call)(CK_FUNCTION_LIST* f);
    CK_RV expected;
};

class PinChangeRefusal : public Open, public ::testing::WithParamInterface<PinChange> {};

// Null PIN pointers throughout: neither function may read a PIN byte.
TEST_P(PinChangeRefusal, ReadsNoPinAndChangesNothing)
{
    if (GetParam().loggedIn) {
        ASSERT_RV(CKR_OK, login(f, "tumbleaf"));
    }
    // Taken after the login, whose own change of state must not count as a change made by the
    // refused call.
    const Snapshot before = snapshot(f);
    EXPECT_RV(GetParam().expected, GetParam().call(f));
    EXPECT_EQ(before, snapshot(f));
}

// C_InitPIN belongs to the SO, so a user login does not change its answer. C_SetPIN fails on the
// read-only session whether or not the user is logged in. The rows with lengths 0 and 99 show that
// both refusals come before the length check.
INSTANTIATE_TEST_SUITE_P(
    Login, PinChangeRefusal,
    ::testing::Values(
        PinChange{"InitPinPublic", false, [](CK_FUNCTION_LIST* f) { return f->C_InitPIN(1, nullptr, 8); },
                  CKR_USER_NOT_LOGGED_IN},
        PinChange{"InitPinPublicBadLength", false, [](CK_FUNCTION_LIST* f) { return f->C_InitPIN(1, nullptr, 0); },
                  CKR_USER_NOT_LOGGED_IN},
        PinChange{"InitPinAsUser", true, [](CK_FUNCTION_LIST* f) { return f->C_InitPIN(1, nullptr, 8); },
                  CKR_USER_NOT_LOGGED_IN},
        PinChange{"SetPinPublic", false,
                  [](CK_FUNCTION_LIST* f) { return f->C_SetPIN(1, nullptr, 8, nullptr, 8); }, CKR_SESSION_READ_ONLY},
        PinChange{"SetPinPublicBadLengths", false,
                  [](CK_FUNCTION_LIST* f) { return f->C_SetPIN(1, nullptr, 0, nullptr, 99); },
                  CKR_SESSION_READ_ONLY},
        PinChange{"SetPinAsUser", true, [](CK_FUNCTION_LIST* f) { return f->C_SetPIN(1, nullptr, 8, nullptr, 8); },
                  CKR_SESSION_READ_ONLY}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the PIN settings ----------------------------------------------------------

struct Attempt {
    const char* pin;
    CK_ULONG length;
    CK_RV expected;
};

struct SettingCase {
    const char* name;
    const char* userSetting;  // null: unset
    const char* soSetting;
    // Run in this order against one try counter, so an attempt's expected answer depends on those
    // before it.
    std::vector<Attempt> attempts;
};

// Each test is a process of its own, so the settings are in the environment
// before the module's first C_Initialize.
class UserPinSetting : public Module, public ::testing::WithParamInterface<SettingCase> {
protected:
    void SetUp() override
    {
        Module::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone; without this check
        // the code below could call through a null f.
        if (HasFatalFailure())
            return;
        // Both variables are set or removed in every case, so values inherited from the
        // surrounding environment have no effect.
        put("VELMORVAULT_USER_PIN", GetParam().userSetting);
        put("VELMORVAULT_SO_PIN", GetParam().soSetting);
        ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
        ASSERT_RV(CKR_OK, reopen(f));
    }
    void TearDown() override
    {
        // TearDown runs even when SetUp has failed, and f may then be null.
        if (f != nullptr)
            f->C_Finalize(nullptr);
    }
    // Null and "" are different cases: null removes the variable, so the default PIN applies,
    // while "" leaves it present and empty, which matches no PIN.
    static void put(const char* name, const char* value)
    {
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
};

TEST_P(UserPinSetting, DecidesWhichPinLogsIn)
{
    for (const Attempt& a : GetParam().attempts)
        EXPECT_RV(a.expected, login(f, CKU_USER, a.pin, a.length)) << "PIN \"" << a.pin << "\" length " << a.length;
}

// Ten digits and 22 letters make 32 bytes, the longest length that is compared. The next constant
// is the same text and one more letter, so a setting cut to 32 bytes would wrongly match it at
// length 32.
constexpr const char* pin32 = "0123456789abcdefghijklmnopqrstuv";
constexpr const char* pin33 = "0123456789abcdefghijklmnopqrstuvw";

// An attempt refused for its length spends no try. With the setting "abc", length 3 is refused,
// the next three attempts are compared and fail, and the fifth finds the PIN locked.
INSTANTIATE_TEST_SUITE_P(
    Login, UserPinSetting,
    ::testing::Values(
        SettingCase{"Default", nullptr, nullptr,
                    {{"90817263", 8, CKR_PIN_INCORRECT}, {"tumbleaf", 8, CKR_OK}}},
        SettingCase{"Configured", "correct horse", nullptr,
                    {{"tumbleaf", 8, CKR_PIN_INCORRECT}, {"correct horse", 13, CKR_OK}}},
        SettingCase{"FourBytes", "1234", nullptr, {{"123", 3, CKR_PIN_LEN_RANGE}, {"1234", 4, CKR_OK}}},
        SettingCase{"ThirtyTwoBytes", pin32, nullptr,
                    {{pin32, 31, CKR_PIN_INCORRECT}, {pin32, 32, CKR_OK}}},
        SettingCase{"SoSettingIsNotTheUserPin", nullptr, "abcdefgh",
                    {{"abcdefgh", 8, CKR_PIN_INCORRECT}, {"tumbleaf", 8, CKR_OK}}},
        // Unmatchable settings: every attempt that is compared fails and
        // spends a try, so the third locks the PIN.
        SettingCase{"EmptyMatchesNothing", "", nullptr,
                    {{"tumbleaf", 8, CKR_PIN_INCORRECT},
                     {"", 4, CKR_PIN_INCORRECT},
                     {"", 32, CKR_PIN_INCORRECT},
                     {"tumbleaf", 8, CKR_PIN_LOCKED}}},
        SettingCase{"ThreeBytesMatchesNothing", "abc", nullptr,
                    {{"abc", 3, CKR_PIN_LEN_RANGE},
                     {"abc", 4, CKR_PIN_INCORRECT},
                     {"tumbleaf", 8, CKR_PIN_INCORRECT},
                     {"abc", 32, CKR_PIN_INCORRECT},
                     {"tumbleaf", 8, CKR_PIN_LOCKED}}},
        SettingCase{"ThirtyThreeBytesIsNotCut", pin33, nullptr,
                    {{pin33, 33, CKR_PIN_LEN_RANGE},
                     {pin33, 32, CKR_PIN_INCORRECT},
                     {"tumbleaf", 8, CKR_PIN_INCORRECT},
                     {pin33, 32, CKR_PIN_INCORRECT},
                     {pin33, 32, CKR_PIN_LOCKED}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Starts from the loaded module without C_Initialize, so a test can prepare the environment first.
class PinSettings : public Module {};

using LoginPinSettings = PinSettings;

TEST_F(LoginPinSettings, AreReadAtTheFirstSuccessfulInitializeOnly)
{
    setenv("VELMORVAULT_USER_PIN", "first-pin", 1);
    CK_C_INITIALIZE_ARGS locking = {};
    locking.flags = CKF_OS_LOCKING_OK;
    // This call fails, so the value it could have seen, "first-pin", must not be kept.
    ASSERT_RV(CKR_CANT_LOCK, f->C_Initialize(&locking));
    setenv("VELMORVAULT_USER_PIN", "second-pin", 1);
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
    // Set while the module is initialised, so the second C_Initialize would pick it up if it read
    // the environment again.
    setenv("VELMORVAULT_USER_PIN", "third-pin", 1);
    ASSERT_RV(CKR_OK, f->C_Finalize(nullptr));
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
    ASSERT_RV(CKR_OK, reopen(f));
    // The two stale values go first and spend two tries. The right PIN must follow as the third
    // attempt, because another wrong one would lock it out.
    EXPECT_RV(CKR_PIN_INCORRECT, login(f, "third-pin"));
    EXPECT_RV(CKR_PIN_INCORRECT, login(f, "first-pin"));
    EXPECT_RV(CKR_OK, login(f, "second-pin"));
    f->C_Finalize(nullptr);
    unsetenv("VELMORVAULT_USER_PIN");
}

TEST_F(LoginPinSettings, AreNeverTraced)
{
    setenv("VELMORVAULT_USER_PIN", "secret-pin", 1);
    // Set but empty: the trace is expected all the same, so the variable's presence is enough to
    // turn it on.
    setenv("DEBUG", "", 1);
    const std::string out = captured(
        [](CK_FUNCTION_LIST* fl) {
            fl->C_Initialize(nullptr);
            reopen(fl);
            // One failed and one successful login; both must leave the same line, so the trace
            // does not tell them apart.
            login(fl, "secret-pix");
            login(fl, "secret-pin");
            fl->C_Finalize(nullptr);
        },
        f);
    unsetenv("DEBUG");
    // The whole output is compared, so a PIN, a length or a result code added to a line would fail
    // the test.
    EXPECT_EQ("VelmorVault: C_Initialize()\nVelmorVault: C_OpenSession()\nVelmorVault: C_Login()\n"
              "VelmorVault: C_Login()\nVelmorVault: C_Finalize()\n",
              out);
    unsetenv("VELMORVAULT_USER_PIN");
}
