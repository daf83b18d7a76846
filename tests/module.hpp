// SPDX-License-Identifier: MIT
// What every test of the module shares: loading the built library as an
// application does, readable return codes, the fixtures for the token's
// states, and the steps and readings that more than one suite takes (a login,
// a digest step by step, the token's and a session's information, the saved
// operation state, the trace on standard output).
#pragma once

#include <p11-kit/pkcs11.h>

#include "loader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vv {

// The tests expect the default PINs, no trace and no fault schedule, whatever
// the shell has set: cleared before the first test starts. A run may ask for
// a schedule (one that never fires) to be in place through
// VELMORVAULT_TEST_FAULTS.
inline const bool cleanEnvironment = [] {
    for (const char* name : {"DEBUG", "VELMORVAULT_TRACE", "VELMORVAULT_USER_PIN", "VELMORVAULT_SO_PIN",
                             "VELMORVAULT_RW_SESSIONS", "VELMORVAULT_FAULTS", "VELMORVAULT_RECORD"})
        unsetenv(name);
    if (const char* schedule = std::getenv("VELMORVAULT_TEST_FAULTS"))
        setenv("VELMORVAULT_FAULTS", schedule, 1);
    return true;
}();

inline CK_FUNCTION_LIST* functions()
{
    auto get = reinterpret_cast<CK_C_GetFunctionList>(symbol("C_GetFunctionList"));
    CK_FUNCTION_LIST* list = nullptr;
    if (get == nullptr || get(&list) != CKR_OK)
        return nullptr;
    return list;
}

// The standard's name of a return code, so that failures read "CKR_PIN_LOCKED".
inline std::string rvName(CK_RV rv)
{
    struct Name { CK_RV rv; const char* name; };
    static const Name names[] = {
        {0x000, "CKR_OK"}, {0x006, "CKR_FUNCTION_FAILED"}, {0x007, "CKR_ARGUMENTS_BAD"},
        {0x008, "CKR_NO_EVENT"}, {0x00A, "CKR_CANT_LOCK"}, {0x011, "CKR_ATTRIBUTE_SENSITIVE"},
        {0x012, "CKR_ATTRIBUTE_TYPE_INVALID"}, {0x020, "CKR_DATA_INVALID"},
        {0x030, "CKR_DEVICE_ERROR"},
        {0x051, "CKR_FUNCTION_NOT_PARALLEL"}, {0x054, "CKR_FUNCTION_NOT_SUPPORTED"},
        {0x064, "CKR_KEY_NOT_NEEDED"}, {0x070, "CKR_MECHANISM_INVALID"},
        {0x082, "CKR_OBJECT_HANDLE_INVALID"}, {0x090, "CKR_OPERATION_ACTIVE"},
        {0x091, "CKR_OPERATION_NOT_INITIALIZED"}, {0x0A0, "CKR_PIN_INCORRECT"},
        {0x0A2, "CKR_PIN_LEN_RANGE"}, {0x0A4, "CKR_PIN_LOCKED"}, {0x0B0, "CKR_SESSION_CLOSED"},
        {0x0B1, "CKR_SESSION_COUNT"}, {0x0B3, "CKR_SESSION_HANDLE_INVALID"},
        {0x0B4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"}, {0x0B5, "CKR_SESSION_READ_ONLY"},
        {0x0B6, "CKR_SESSION_EXISTS"}, {0x0B7, "CKR_SESSION_READ_ONLY_EXISTS"},
        {0x0E2, "CKR_TOKEN_WRITE_PROTECTED"}, {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
        {0x101, "CKR_USER_NOT_LOGGED_IN"}, {0x103, "CKR_USER_TYPE_INVALID"},
        {0x150, "CKR_BUFFER_TOO_SMALL"}, {0x160, "CKR_SAVED_STATE_INVALID"},
        {0x190, "CKR_CRYPTOKI_NOT_INITIALIZED"}, {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    };
    for (const Name& n : names)
        if (n.rv == rv)
            return n.name;
    char text[32];
    std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(rv));
    return text;
}

#define EXPECT_RV(expected, call) EXPECT_EQ(::vv::rvName(expected), ::vv::rvName(call))
#define ASSERT_RV(expected, call) ASSERT_EQ(::vv::rvName(expected), ::vv::rvName(call))

// The guard classes, as the tests know them.
enum class Guard { none, inverted, library, slot, session };

// One entry point: its name, guard class, and a call that passes `id` as the
// slot ID or session handle and null or zero for everything else.
struct Entry {
    const char* name;
    Guard guard;
    CK_RV (*call)(CK_FUNCTION_LIST* f, CK_ULONG id);
    void* (*slot)(CK_FUNCTION_LIST* f);  // the list's pointer for this name
    std::size_t offset;                  // where the header puts that pointer
};

#define VV_ENTRY(fn, guard, ...)                                                                       \
    Entry                                                                                              \
    {                                                                                                  \
        #fn, Guard::guard, [](CK_FUNCTION_LIST* f, [[maybe_unused]] CK_ULONG id) { return f->fn(__VA_ARGS__); }, \
            [](CK_FUNCTION_LIST* f) { return reinterpret_cast<void*>(f->fn); }, offsetof(CK_FUNCTION_LIST, fn)      \
    }

// All 68 entry points in the order of the PKCS #11 2.10 function list.
inline const std::vector<Entry>& entries()
{
    static const std::vector<Entry> table = {
        VV_ENTRY(C_Initialize, inverted, nullptr),
        VV_ENTRY(C_Finalize, library, nullptr),
        VV_ENTRY(C_GetInfo, library, nullptr),
        VV_ENTRY(C_GetFunctionList, none, nullptr),
        VV_ENTRY(C_GetSlotList, library, CK_FALSE, nullptr, nullptr),
        VV_ENTRY(C_GetSlotInfo, slot, id, nullptr),
        VV_ENTRY(C_GetTokenInfo, slot, id, nullptr),
        VV_ENTRY(C_GetMechanismList, slot, id, nullptr, nullptr),
        VV_ENTRY(C_GetMechanismInfo, slot, id, 0, nullptr),
        VV_ENTRY(C_InitToken, slot, id, nullptr, 0, nullptr),
        VV_ENTRY(C_InitPIN, session, id, nullptr, 0),
        VV_ENTRY(C_SetPIN, session, id, nullptr, 0, nullptr, 0),
        VV_ENTRY(C_OpenSession, slot, id, 0, nullptr, nullptr, nullptr),
        VV_ENTRY(C_CloseSession, session, id),
        VV_ENTRY(C_CloseAllSessions, slot, id),
        VV_ENTRY(C_GetSessionInfo, session, id, nullptr),
        VV_ENTRY(C_GetOperationState, session, id, nullptr, nullptr),
        VV_ENTRY(C_SetOperationState, session, id, nullptr, 0, 0, 0),
        VV_ENTRY(C_Login, session, id, CKU_USER, nullptr, 0),
        VV_ENTRY(C_Logout, session, id),
        VV_ENTRY(C_CreateObject, session, id, nullptr, 0, nullptr),
        VV_ENTRY(C_CopyObject, session, id, 0, nullptr, 0, nullptr),
        VV_ENTRY(C_DestroyObject, session, id, 0),
        VV_ENTRY(C_GetObjectSize, session, id, 0, nullptr),
        VV_ENTRY(C_GetAttributeValue, session, id, 0, nullptr, 0),
        VV_ENTRY(C_SetAttributeValue, session, id, 0, nullptr, 0),
        VV_ENTRY(C_FindObjectsInit, session, id, nullptr, 0),
        VV_ENTRY(C_FindObjects, session, id, nullptr, 0, nullptr),
        VV_ENTRY(C_FindObjectsFinal, session, id),
        VV_ENTRY(C_EncryptInit, session, id, nullptr, 0),
        VV_ENTRY(C_Encrypt, session, id, nullptr, 0, nullptr, nullptr),
        VV_ENTRY(C_EncryptUpdate, session, id, nullptr, 0, nullptr, nullptr),
        VV_ENTRY(C_EncryptFinal, session, id, nullptr, nullptr),
        VV_ENTRY(C_DecryptInit, session, id, nullptr, 0),
        VV_ENTRY(C_Decrypt, session, id, nullptr, 0, nullptr, nullptr),
        VV_ENTRY(C_DecryptUpdate, session, id, nullptr, 0, nullptr, nullptr),
        VV_ENTRY(C_DecryptFinal, session, id, nullptr, nullptr),
        VV_ENTRY(C_DigestInit, session, id, nullptr),
        VV_ENTRY(C_Digest, session, id, nullptr, 0, nullptr, nullptr),
        VV_ENTRY(C_DigestUpdate, session, id, nullptr, 0),
        VV_ENTRY(C_DigestKey, session, id, 0),
        VV_ENTRY(C_DigestFinal, session, id, nullptr, nullptr),
        VV_ENTRY(C_SignInit, session, id, nullptr, 0),
        VV_ENTRY(C_Sign, session, id, nullptr, 0, nullptr, nullptr),
        VV_ENTRY(C_SignUpdate, session, id, nullptr, 0),
        VV_ENTRY(C_SignFinal, session, id, nullptr, nullptr),
        VV_ENTRY(C_SignRecoverInit, session, id, nullptr, 0),
        VV_ENTRY(C_SignRecover, session, id, nullptr, 0, nullptr, nullptr),
        VV_ENTRY(C_VerifyInit, session, id, nullptr, 0),
        VV_ENTRY(C_Verify, session, id, nullptr, 0, nullptr, 0),
        VV_ENTRY(C_VerifyUpdate, session, id, nullptr, 0),
        VV_ENTRY(C_VerifyFinal, session, id, nullptr, 0),
        VV_ENTRY(C_VerifyRecoverInit, session, id, nullptr, 0),
        VV_ENTRY(C_VerifyRecover, session, id, nullptr, 0, nullptr, nullptr),
        VV_ENTRY(C_DigestEncryptUpdate, session, id, nullptr, 0, nullptr, nullptr),
        VV_ENTRY(C_DecryptDigestUpdate, session, id, nullptr, 0, nullptr, nullptr),
        VV_ENTRY(C_SignEncryptUpdate, session, id, nullptr, 0, nullptr, nullptr),
        VV_ENTRY(C_DecryptVerifyUpdate, session, id, nullptr, 0, nullptr, nullptr),
        VV_ENTRY(C_GenerateKey, session, id, nullptr, nullptr, 0, nullptr),
        VV_ENTRY(C_GenerateKeyPair, session, id, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr),
        VV_ENTRY(C_WrapKey, session, id, nullptr, 0, 0, nullptr, nullptr),
        VV_ENTRY(C_UnwrapKey, session, id, nullptr, 0, nullptr, 0, nullptr, 0, nullptr),
        VV_ENTRY(C_DeriveKey, session, id, nullptr, 0, nullptr, 0, nullptr),
        VV_ENTRY(C_SeedRandom, session, id, nullptr, 0),
        VV_ENTRY(C_GenerateRandom, session, id, nullptr, 0),
        VV_ENTRY(C_GetFunctionStatus, session, id),
        VV_ENTRY(C_CancelFunction, session, id),
        VV_ENTRY(C_WaitForSlotEvent, none, CKF_DONT_BLOCK, nullptr, nullptr),
    };
    return table;
}

// Reads what a caller can observe of the token without changing it, so that
// "a refusal changes nothing" is one comparison of two snapshots.
struct Snapshot {
    CK_RV sessionRv = 0;
    CK_SESSION_INFO session = {};
    CK_RV tokenRv = 0;
    CK_FLAGS tokenFlags = 0;
    CK_ULONG sessionCount = 0;
    CK_ULONG rwSessionCount = 0;
    CK_RV stateRv = 0;
    std::vector<unsigned char> state;

    bool operator==(const Snapshot& o) const
    {
        return sessionRv == o.sessionRv && std::memcmp(&session, &o.session, sizeof session) == 0 &&
               tokenRv == o.tokenRv && tokenFlags == o.tokenFlags && sessionCount == o.sessionCount &&
               rwSessionCount == o.rwSessionCount && stateRv == o.stateRv && state == o.state;
    }
};

inline Snapshot snapshot(CK_FUNCTION_LIST* f)
{
    Snapshot s;
    s.sessionRv = f->C_GetSessionInfo(1, &s.session);
    CK_TOKEN_INFO token = {};
    s.tokenRv = f->C_GetTokenInfo(0, &token);
    s.tokenFlags = token.flags;
    s.sessionCount = token.ulSessionCount;
    s.rwSessionCount = token.ulRwSessionCount;
    s.state.resize(256);
    CK_ULONG len = static_cast<CK_ULONG>(s.state.size());
    s.stateRv = f->C_GetOperationState(1, s.state.data(), &len);
    s.state.resize(s.stateRv == CKR_OK ? len : 0);
    return s;
}

inline void PrintTo(const Snapshot& s, std::ostream* os)
{
    *os << "{session " << rvName(s.sessionRv) << " state " << s.session.state << " flags " << s.session.flags
        << "; token " << rvName(s.tokenRv) << " flags 0x" << std::hex << s.tokenFlags << std::dec << " sessions "
        << s.sessionCount << "/" << s.rwSessionCount << "; saved state " << rvName(s.stateRv) << " ("
        << s.state.size() << " bytes)}";
}

// The fixtures follow the token's states.
class Module : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(nullptr, f = functions()) << modulePath() << ": " << loadError(); }
    CK_FUNCTION_LIST* f = nullptr;
};

class Initialized : public Module {
protected:
    void SetUp() override
    {
        Module::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
    }
    void TearDown() override
    {
        if (f != nullptr)
            f->C_Finalize(nullptr);
    }
};

class Open : public Initialized {
protected:
    void SetUp() override
    {
        Initialized::SetUp();
        if (HasFatalFailure())
            return;
        CK_SESSION_HANDLE h = 0;
        ASSERT_RV(CKR_OK, f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
        ASSERT_EQ(1u, h);
    }
};

// The user PIN the token has when no setting names another.
inline constexpr CK_UTF8CHAR defaultUserPin[] = {'t', 'u', 'm', 'b', 'l', 'e', 'a', 'f'};

// Logs the user in to session `h` with the default PIN. Callers assert the
// answer: a test that needs the login fails when the login does.
inline CK_RV logIn(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h = 1)
{
    return f->C_Login(h, CKU_USER, const_cast<CK_UTF8CHAR*>(defaultUserPin), sizeof defaultUserPin);
}

// Offers `length` bytes from `pin` as `userType` to session 1, copied into a
// zeroed buffer so that a length past the text offers zero bytes; a null `pin`
// offers a null pointer. Callers assert the answer.
inline CK_RV login(CK_FUNCTION_LIST* f, CK_USER_TYPE userType, const char* pin, CK_ULONG length)
{
    CK_UTF8CHAR buf[64] = {};
    if (pin != nullptr)
        std::memcpy(buf, pin, std::min<std::size_t>(std::strlen(pin), sizeof buf));
    return f->C_Login(1, userType, pin != nullptr ? buf : nullptr, length);
}

// The text `pin`, as the user's PIN.
inline CK_RV login(CK_FUNCTION_LIST* f, const char* pin)
{
    return login(f, CKU_USER, pin, static_cast<CK_ULONG>(std::strlen(pin)));
}

class User : public Open {
protected:
    void SetUp() override
    {
        Open::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_RV(CKR_OK, logIn(f));
        CK_SESSION_INFO info = {};
        ASSERT_RV(CKR_OK, f->C_GetSessionInfo(1, &info));
        ASSERT_EQ(static_cast<CK_STATE>(CKS_RO_USER_FUNCTIONS), info.state);
    }
};

// ---- a digest, step by step -----------------------------------------------------

// The module never writes through its data pointers; an empty part still needs
// a real pointer, since a null one is refused.
inline CK_BYTE* dataIn(const unsigned char* p)
{
    static CK_BYTE none = 0;
    return p != nullptr ? const_cast<CK_BYTE*>(p) : &none;
}

// Begins a digest of `type` in session h. A refusal is a fatal failure: a
// caller that must stop there wraps the call in ASSERT_NO_FATAL_FAILURE.
inline void startDigest(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h, CK_MECHANISM_TYPE type)
{
    CK_MECHANISM m = {type, nullptr, 0};
    ASSERT_RV(CKR_OK, f->C_DigestInit(h, &m));
}

// Feeds n bytes from p to the digest in session h.
inline void feedDigest(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h, const unsigned char* p, std::size_t n)
{
    EXPECT_RV(CKR_OK, f->C_DigestUpdate(h, dataIn(p), static_cast<CK_ULONG>(n)));
}

inline void feedDigest(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h, const std::vector<unsigned char>& part)
{
    feedDigest(f, h, part.data(), part.size());
}

// Ends the digest in session h with room for `capacity` bytes (by default 20,
// SHA-1's, the longest the token makes): the bytes the module says it wrote.
inline std::vector<unsigned char> finishDigest(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h, CK_ULONG capacity = 20)
{
    std::vector<unsigned char> out(capacity);
    CK_ULONG len = capacity;
    EXPECT_RV(CKR_OK, f->C_DigestFinal(h, out.data(), &len));
    out.resize(len);
    return out;
}

// An MD5 digest in session 1 with four bytes fed: an operation in progress, for
// the tests of what goes on beside one. Callers wrap it in
// ASSERT_NO_FATAL_FAILURE.
inline void digestInProgress(CK_FUNCTION_LIST* f)
{
    ASSERT_NO_FATAL_FAILURE(startDigest(f, 1, CKM_MD5));
    unsigned char part[] = "part";
    ASSERT_RV(CKR_OK, f->C_DigestUpdate(1, part, 4));
}

// ---- reading the token's state --------------------------------------------------

// The token's information. The record is filled with 0xAB first, so that a
// field the module leaves unwritten shows.
inline CK_TOKEN_INFO tokenInfo(CK_FUNCTION_LIST* f)
{
    CK_TOKEN_INFO t;
    std::memset(&t, 0xAB, sizeof t);
    EXPECT_RV(CKR_OK, f->C_GetTokenInfo(0, &t));
    return t;
}

// Session h's information, the record filled with 0xAB first as tokenInfo's is.
inline CK_SESSION_INFO sessionInfo(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h = 1)
{
    CK_SESSION_INFO i;
    std::memset(&i, 0xAB, sizeof i);
    EXPECT_RV(CKR_OK, f->C_GetSessionInfo(h, &i));
    return i;
}

// The operation state of session 1, saved into a buffer of the 120 bytes the
// module's record takes.
inline std::vector<unsigned char> saveState(CK_FUNCTION_LIST* f)
{
    std::vector<unsigned char> state(120);
    CK_ULONG len = static_cast<CK_ULONG>(state.size());
    EXPECT_RV(CKR_OK, f->C_GetOperationState(1, state.data(), &len));
    EXPECT_EQ(120u, len);
    return state;
}

// The 32-bit word at `offset` of a saved state: the record holds host-order
// words.
inline std::uint32_t stateWord(const std::vector<unsigned char>& state, std::size_t offset)
{
    std::uint32_t w;
    std::memcpy(&w, state.data() + offset, sizeof w);
    return w;
}

// Stdout as the module writes it while body(f) runs, for the trace.
template <class Body>
std::string captured(Body body, CK_FUNCTION_LIST* f)
{
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    body(f);
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace vv
