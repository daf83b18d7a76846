// SPDX-License-Identifier: MIT
// VELMORVAULT_RW_SESSIONS: read/write sessions let in on request, the token
// still write-protected in them; a value it does not take refused at C_Initialize.
#include "module.hpp"

using namespace vv;

namespace {

// Checks what the environment variable VELMORVAULT_RW_SESSIONS changes and what it leaves alone.
// Its value counts at C_Initialize, so the tests set it, initialise, and only then open a session.
// It belongs to the whole process, so they also unset it again to keep it from reaching later
// tests. `RwSetting` tries single values, `RwOpen` supplies an open read/write session, and
// `RwWrites` shows that changes to PINs, objects and the token are refused in such a session,
// whoever is logged in.
constexpr CK_FLAGS serial = CKF_SERIAL_SESSION;
// Both bits are needed: the read/write flag without the serial one is refused as a parallel
// session.
constexpr CK_FLAGS rw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
// No terminating zero, so sizeof gives the PIN's length, 8, directly.
constexpr CK_UTF8CHAR soPin[] = {'9', '0', '8', '1', '7', '2', '6', '3'};
constexpr CK_UTF8CHAR newPin[] = {'a', 'b', 'c', 'd', 'e'};

CK_RV logInSo(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h)
{
    // The cast is there because C_Login takes a pointer to non-const.
    return f->C_Login(h, CKU_SO, const_cast<CK_UTF8CHAR*>(soPin), sizeof soPin);
}

}  // namespace

// ---- the values -------------------------------------------------------------------

struct ValueCase {
    const char* name;
    const char* value;  // null: unset
    CK_RV initialize;
    // Looked at only when `initialize` is CKR_OK; the refused values carry a 0 that is not
    // compared.
    CK_RV rwOpen;  // once initialised
};

class RwSetting : public Module, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(RwSetting, IsReadAtInitialize)
{
    const ValueCase& c = GetParam();
    if (c.value != nullptr)
        setenv("VELMORVAULT_RW_SESSIONS", c.value, 1);
    ::testing::internal::CaptureStderr();
    const CK_RV init = f->C_Initialize(nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Unset before the first ASSERT, which may leave the function and would otherwise let the
    // value reach the next test.
    unsetenv("VELMORVAULT_RW_SESSIONS");
    ASSERT_RV(c.initialize, init);
    if (c.initialize != CKR_OK) {
        EXPECT_NE(std::string::npos, err.find("VELMORVAULT_RW_SESSIONS")) << err;
        EXPECT_NE(std::string::npos, err.find("accept")) << "names the value it takes: " << err;
        EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << "one line: " << err;
        CK_INFO info = {};
        // A refused value must stop C_Initialize as a whole: the module then answers as if it had
        // not been called.
        EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_GetInfo(&info)) << "left uninitialised";
        return;
    }
    // Values that are taken, and an unset or empty variable, print nothing.
    EXPECT_EQ("", err);
    CK_SESSION_HANDLE h = 0;
    EXPECT_RV(c.rwOpen, f->C_OpenSession(0, rw, nullptr, nullptr, &h));
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

// Only the exact lower-case word lets read/write sessions in. An empty value counts as unset,
// while other spellings, even with one blank added, fail C_Initialize instead of being ignored.
INSTANTIATE_TEST_SUITE_P(
    Settings, RwSetting,
    ::testing::Values(ValueCase{"Unset", nullptr, CKR_OK, CKR_TOKEN_WRITE_PROTECTED},
                      ValueCase{"Empty", "", CKR_OK, CKR_TOKEN_WRITE_PROTECTED},
                      ValueCase{"Accept", "accept", CKR_OK, CKR_OK},
                      ValueCase{"Capitals", "ACCEPT", CKR_FUNCTION_FAILED, 0},
                      ValueCase{"TrailingBlank", "accept ", CKR_FUNCTION_FAILED, 0},
                      ValueCase{"Yes", "yes", CKR_FUNCTION_FAILED, 0}, ValueCase{"One", "1", CKR_FUNCTION_FAILED, 0}),
    [](const auto& info) { return std::string(info.param.name); });

using SettingsModule = Module;

// Read again at every successful C_Initialize, unlike the PINs.
TEST_F(SettingsModule, RwSettingIsReadAtEverySuccessfulInitialize)
{
    setenv("VELMORVAULT_RW_SESSIONS", "accept", 1);
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
    CK_SESSION_HANDLE h = 0;
    EXPECT_RV(CKR_OK, f->C_OpenSession(0, rw, nullptr, nullptr, &h));
    ASSERT_RV(CKR_OK, f->C_Finalize(nullptr));
    unsetenv("VELMORVAULT_RW_SESSIONS");
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
    EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED, f->C_OpenSession(0, rw, nullptr, nullptr, &h));
    ASSERT_RV(CKR_OK, f->C_Finalize(nullptr));
    setenv("VELMORVAULT_RW_SESSIONS", "no", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_RV(CKR_FUNCTION_FAILED, f->C_Initialize(nullptr));
    (void)::testing::internal::GetCapturedStderr();
    unsetenv("VELMORVAULT_RW_SESSIONS");
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr)) << "the refusal left nothing behind";
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

// ---- a read/write session --------------------------------------------------------

class RwOpen : public Module {
protected:
    void SetUp() override
    {
        Module::SetUp();
        if (HasFatalFailure())
            return;
        setenv("VELMORVAULT_RW_SESSIONS", "accept", 1);
        ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
        // The setting has been read by now, so the session below opens although the variable is
        // gone.
        unsetenv("VELMORVAULT_RW_SESSIONS");
        ASSERT_RV(CKR_OK, f->C_OpenSession(0, rw, nullptr, nullptr, &h));
    }
    // C_Finalize ends the session too, so the tests need not close it or log out.
    void TearDown() override { f->C_Finalize(nullptr); }
    CK_SESSION_HANDLE h = 0;
};

using SettingsRwOpen = RwOpen;

TEST_F(SettingsRwOpen, HasTheReadWriteFlagsAndStates)
{
    EXPECT_EQ(rw, sessionInfo(f, h).flags);
    EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION), sessionInfo(f, h).state);
    const CK_TOKEN_INFO token = tokenInfo(f);
    EXPECT_EQ(1u, token.ulSessionCount);
    EXPECT_EQ(1u, token.ulRwSessionCount);
    EXPECT_NE(0u, token.flags & CKF_WRITE_PROTECTED) << "the token stays write-protected";
    ASSERT_RV(CKR_OK, logIn(f, h));
    EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS), sessionInfo(f, h).state);
    EXPECT_RV(CKR_OK, f->C_Logout(h));
    ASSERT_RV(CKR_OK, logInSo(f, h));
    EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_SO_FUNCTIONS), sessionInfo(f, h).state);
    EXPECT_RV(CKR_USER_ALREADY_LOGGED_IN, logIn(f, h));
    EXPECT_RV(CKR_OK, f->C_Logout(h));
    EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION), sessionInfo(f, h).state);
}

// What the PIN functions and the object changes answer in each read/write state.
struct WriteCase {
    const char* name;
    CK_USER_TYPE login;  // CKU_USER, CKU_SO, or ~0: nobody
    CK_RV initPin;
    CK_RV setPin;
};

class RwWrites : public RwOpen, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(RwWrites, AreStillRefused)
{
    const WriteCase& c = GetParam();
    if (c.login == CKU_USER) {
        ASSERT_RV(CKR_OK, logIn(f, h));
    } else if (c.login == CKU_SO) {
        ASSERT_RV(CKR_OK, logInSo(f, h));
    }
    auto* pin = const_cast<CK_UTF8CHAR*>(newPin);
    EXPECT_RV(c.initPin, f->C_InitPIN(h, pin, sizeof newPin));
    // The old PIN given is `newPin`, which is not the SO's. The SO case still expects the write
    // protection to be reported, so the wrong PIN is not what decides.
    EXPECT_RV(c.setPin, f->C_SetPIN(h, pin, sizeof newPin, pin, sizeof newPin));
    CK_OBJECT_CLASS dataclass = CKO_DATA;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &dataclass, sizeof dataclass}};
    CK_OBJECT_HANDLE made = 0;
    EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED, f->C_CreateObject(h, tmpl, 1, &made));
    EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED, f->C_DestroyObject(h, 2));
    EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED, f->C_SetAttributeValue(h, 2, tmpl, 1));
    CK_UTF8CHAR label[32] = {};
    // Takes a slot instead of a session, and reports the write protection even though a session is
    // open.
    EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED, f->C_InitToken(0, pin, sizeof newPin, label));
    EXPECT_NE(0u, tokenInfo(f).flags & CKF_WRITE_PROTECTED);
}

// C_InitPIN asks for the SO, so a logged-in user gets the same answer as nobody. C_SetPIN accepts
// either login and then meets the write protection; with nobody logged in it reports a read-only
// session, although this one is read/write.
INSTANTIATE_TEST_SUITE_P(
    Settings, RwWrites,
    ::testing::Values(WriteCase{"Public", ~CK_USER_TYPE{0}, CKR_USER_NOT_LOGGED_IN, CKR_SESSION_READ_ONLY},
                      WriteCase{"User", CKU_USER, CKR_USER_NOT_LOGGED_IN, CKR_TOKEN_WRITE_PROTECTED},
                      WriteCase{"So", CKU_SO, CKR_TOKEN_WRITE_PROTECTED, CKR_TOKEN_WRITE_PROTECTED}),
    [](const auto& info) { return std::string(info.param.name); });

// With the setting, a read-only session is as it always was.
TEST_F(SettingsModule, ReadOnlySessionsAreUnchangedByTheSetting)
{
    setenv("VELMORVAULT_RW_SESSIONS", "accept", 1);
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
    unsetenv("VELMORVAULT_RW_SESSIONS");
    CK_SESSION_HANDLE h = 0;
    ASSERT_RV(CKR_OK, f->C_OpenSession(0, serial, nullptr, nullptr, &h));
    EXPECT_EQ(static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION), sessionInfo(f, h).state);
    EXPECT_RV(CKR_SESSION_READ_ONLY_EXISTS, logInSo(f, h));
    EXPECT_EQ(0u, tokenInfo(f).ulRwSessionCount);
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}
