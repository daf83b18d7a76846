// SPDX-License-Identifier: MIT
// The one session and the operation state record.
#include "module.hpp"

#include <array>
#include <cstdint>

using namespace vv;

namespace {

// Checks how the module opens, reports and closes its single session, and how it saves and
// restores the operation state. `open` fixes slot 0 and null callbacks, so tests that need another
// slot call C_OpenSession directly. The later tests build a 120-byte record with `State`, pass it
// to C_SetOperationState and compare it with what C_GetOperationState returns. `Restored` puts
// such a record in place before its tests run, so they start with a digest and search results
// present. Several refusal tests compare snapshots taken before and after, since a refused call
// must change nothing.
CK_RV open(CK_FUNCTION_LIST* f, CK_FLAGS flags, CK_SESSION_HANDLE* h)
{
    return f->C_OpenSession(0, flags, nullptr, nullptr, h);
}

// A saved state as the module lays it out: host-order words, no padding.
struct State {
    // Zeroed at the start, so a test sets only the words it cares about and the rest compare equal
    // after a round trip.
    std::array<unsigned char, 120> bytes = {};
    // Returns the object so that calls can be chained. memcpy is used because a byte array need
    // not be aligned for a 32-bit word. The offset is not checked: 116 is the last that fits.
    State& word(std::size_t offset, std::uint32_t v)
    {
        std::memcpy(bytes.data() + offset, &v, sizeof v);
        return *this;
    }
    State& flags(std::uint32_t v) { return word(0, v); }
    State& nfound(std::uint32_t v) { return word(100, v); }
    // The result handles follow the count at 100. Entry 3 starts at 104 + 4 * 3 = 116 and ends at
    // byte 120, so there is room for exactly four, `i` from 0 to 3.
    State& found(std::size_t i, std::uint32_t v) { return word(104 + 4 * i, v); }
    CK_BYTE* data() { return bytes.data(); }
};

}  // namespace

// ---- opening and closing -----------------------------------------------------

using SessionInitialized = Initialized;

TEST_F(SessionInitialized, OpenSerialGivesHandleOneAndAPublicSession)
{
    CK_SESSION_HANDLE h = 0;
    ASSERT_RV(CKR_OK, open(f, CKF_SERIAL_SESSION, &h));
    EXPECT_EQ(1u, h);
    const CK_SESSION_INFO i = sessionInfo(f);
    EXPECT_EQ(0u, i.slotID);
    EXPECT_EQ(static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION), i.state);
    EXPECT_EQ(0x04u, i.flags);
    EXPECT_EQ(0u, i.ulDeviceError);
}

struct OpenCase {
    const char* name;
    CK_SLOT_ID slot;
    CK_FLAGS flags;
    CK_RV expected;
};

class OpenRefusal : public Initialized, public ::testing::WithParamInterface<OpenCase> {};

// 99 is a marker that a refused open must not overwrite. Handle 1 is then queried because it is
// the one a successful open would have given.
TEST_P(OpenRefusal, LeavesNoSessionAndTheHandleAlone)
{
    CK_SESSION_HANDLE h = 99;
    EXPECT_RV(GetParam().expected, f->C_OpenSession(GetParam().slot, GetParam().flags, nullptr, nullptr, &h));
    EXPECT_EQ(99u, h);
    CK_SESSION_INFO i;
    EXPECT_RV(CKR_SESSION_CLOSED, f->C_GetSessionInfo(1, &i));
}

// The cases with two faults fix the order of the checks: slot 1 with no flags reports the slot,
// and read/write without the serial flag reports the missing serial flag rather than the write
// protection.
INSTANTIATE_TEST_SUITE_P(
    Session, OpenRefusal,
    ::testing::Values(OpenCase{"NoFlags", 0, 0, CKR_SESSION_PARALLEL_NOT_SUPPORTED},
                      OpenCase{"ReadWrite", 0, CKF_SERIAL_SESSION | CKF_RW_SESSION, CKR_TOKEN_WRITE_PROTECTED},
                      OpenCase{"ReadWriteWithoutSerial", 0, CKF_RW_SESSION, CKR_SESSION_PARALLEL_NOT_SUPPORTED},
                      OpenCase{"OtherSlot", 5, CKF_SERIAL_SESSION, CKR_SLOT_ID_INVALID},
                      OpenCase{"OtherSlotBadFlags", 1, 0, CKR_SLOT_ID_INVALID}),
    [](const auto& info) { return std::string(info.param.name); });

using SessionOpen = Open;

TEST_F(SessionOpen, SecondOpenIsRefusedAndTouchesNothing)
{
    const Snapshot before = snapshot(f);
    CK_SESSION_HANDLE h = 99;
    EXPECT_RV(CKR_SESSION_EXISTS, open(f, CKF_SERIAL_SESSION, &h));
    EXPECT_RV(CKR_SESSION_EXISTS, open(f, 0, &h));
    EXPECT_RV(CKR_SESSION_EXISTS, open(f, CKF_RW_SESSION, &h));
    EXPECT_RV(CKR_SLOT_ID_INVALID, f->C_OpenSession(5, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    EXPECT_EQ(99u, h);
    EXPECT_EQ(before, snapshot(f));
}

TEST_F(SessionInitialized, UndefinedFlagBitsAreKept)
{
    CK_SESSION_HANDLE h;
    ASSERT_RV(CKR_OK, open(f, CKF_SERIAL_SESSION | 0x100, &h));
    EXPECT_EQ(0x104u, sessionInfo(f).flags);
    EXPECT_EQ(static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION), sessionInfo(f).state);
}

TEST_F(SessionInitialized, NullHandlePointerIsRefusedAndOpensNothing)
{
    EXPECT_RV(CKR_DATA_INVALID, open(f, CKF_SERIAL_SESSION, nullptr));
    CK_SESSION_INFO i;
    EXPECT_RV(CKR_SESSION_CLOSED, f->C_GetSessionInfo(1, &i));
}

TEST_F(SessionOpen, NullInfoPointerIsRefused)
{
    EXPECT_RV(CKR_DATA_INVALID, f->C_GetSessionInfo(1, nullptr));
}

TEST_F(SessionOpen, CloseWithAWrongHandleKeepsTheSession)
{
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_CloseSession(2));
    EXPECT_RV(CKR_OK, f->C_CloseSession(1));
    CK_SESSION_INFO i;
    EXPECT_RV(CKR_SESSION_CLOSED, f->C_GetSessionInfo(1, &i));
    EXPECT_RV(CKR_SESSION_CLOSED, f->C_CloseSession(1));
    EXPECT_RV(CKR_SESSION_CLOSED, f->C_CloseSession(7));
}

TEST_F(SessionOpen, CloseAllChecksTheSlotFirst)
{
    EXPECT_RV(CKR_SLOT_ID_INVALID, f->C_CloseAllSessions(1));
    EXPECT_EQ(0u, sessionInfo(f).slotID);  // still open
    EXPECT_RV(CKR_OK, f->C_CloseAllSessions(0));
    CK_SESSION_INFO i;
    EXPECT_RV(CKR_SESSION_CLOSED, f->C_GetSessionInfo(1, &i));
    EXPECT_RV(CKR_OK, f->C_CloseAllSessions(0));  // also with nothing open
}

// ---- the operation state record ----------------------------------------------

TEST_F(SessionOpen, NothingToSaveWithoutADigest)
{
    unsigned char buf[120];
    CK_ULONG len = sizeof buf;
    EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, f->C_GetOperationState(1, buf, &len));
    EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, f->C_GetOperationState(1, nullptr, &len));
    EXPECT_EQ(sizeof buf, len);
}

// Starts each test with a SHA-1 digest in progress and a search that has found objects 2 and 3,
// without calling the digest or search functions.
class Restored : public Open {
protected:
    void SetUp() override
    {
        Open::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so this one has to
        // stop by itself.
        if (HasFatalFailure())
            return;
        saved.flags(CKF_DIGEST).word(4, CKM_SHA_1).word(8, 0x67452301).nfound(2).found(0, 2).found(1, 3);
        ASSERT_RV(CKR_OK, f->C_SetOperationState(1, saved.data(), 120, 0, 0));
    }
    // Offers `capacity` bytes, checks the return code and the length written back, and returns the
    // buffer. The one spare byte of 0xEE shows a write past the capacity, and keeps the pointer
    // from being null, which would turn the call into a size query.
    std::vector<unsigned char> get(CK_ULONG capacity, CK_RV expected, CK_ULONG expectedLen)
    {
        std::vector<unsigned char> buf(capacity + 1, 0xEE);
        CK_ULONG len = capacity;
        EXPECT_RV(expected, f->C_GetOperationState(1, buf.data(), &len));
        EXPECT_EQ(expectedLen, len);
        return buf;
    }
    State saved;
};

using SessionRestored = Restored;

TEST_F(SessionRestored, SavedStateIsTheRecordAsRestored)
{
    const std::vector<unsigned char> buf = get(200, CKR_OK, 120);
    EXPECT_TRUE(std::equal(saved.bytes.begin(), saved.bytes.end(), buf.begin()));
    EXPECT_EQ(0xEE, buf[120]);  // nothing past the 120 bytes
    std::uint32_t first;
    std::memcpy(&first, buf.data(), sizeof first);
    EXPECT_EQ(0x400u, first);
}

TEST_F(SessionRestored, SizeNegotiation)
{
    CK_ULONG len = 0;
    EXPECT_RV(CKR_OK, f->C_GetOperationState(1, nullptr, &len));
    EXPECT_EQ(120u, len);
    const std::vector<unsigned char> small = get(119, CKR_BUFFER_TOO_SMALL, 120);
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](unsigned char c) { return c == 0xEE; }));
    get(120, CKR_OK, 120);
    EXPECT_RV(CKR_DATA_INVALID, f->C_GetOperationState(1, nullptr, nullptr));
}

// One restore that must be refused. `found0` fills only the first result entry; the others stay
// zero.
struct BadState {
    const char* name;
    CK_ULONG length;
    std::uint32_t flags;
    std::uint32_t nfound;
    std::uint32_t found0;
    CK_OBJECT_HANDLE encryptionKey;
    CK_OBJECT_HANDLE authenticationKey;
    CK_RV expected;
};

class RestoreRefusal : public Restored, public ::testing::WithParamInterface<BadState> {};

TEST_P(RestoreRefusal, KeepsTheStateInProgress)
{
    const BadState& c = GetParam();
    const Snapshot before = snapshot(f);
    State s;
    // The record names MD5 where the one in place names SHA-1, so the two differ even in a case
    // whose flags and results are harmless.
    s.flags(c.flags).word(4, CKM_MD5).nfound(c.nfound).found(0, c.found0);
    std::vector<unsigned char> buf(s.bytes.begin(), s.bytes.end());
    // Makes the buffer longer than any length in the table, so that the 121-byte case still points
    // at memory the test owns.
    buf.resize(200);
    EXPECT_RV(c.expected, f->C_SetOperationState(1, buf.data(), c.length, c.encryptionKey, c.authenticationKey));
    EXPECT_EQ(before, snapshot(f));
}

INSTANTIATE_TEST_SUITE_P(
    Session, RestoreRefusal,
    ::testing::Values(BadState{"Length119", 119, CKF_DIGEST, 0, 0, 0, 0, CKR_SAVED_STATE_INVALID},
                      BadState{"Length121", 121, CKF_DIGEST, 0, 0, 0, 0, CKR_SAVED_STATE_INVALID},
                      BadState{"Length0", 0, CKF_DIGEST, 0, 0, 0, 0, CKR_SAVED_STATE_INVALID},
                      BadState{"LengthBeforeKey", 119, CKF_DIGEST, 0, 0, 1, 0, CKR_SAVED_STATE_INVALID},
                      BadState{"FlagsZero", 120, 0, 0, 0, 0, 0, CKR_SAVED_STATE_INVALID},
                      BadState{"FlagsExtraBit", 120, CKF_DIGEST | 1, 0, 0, 0, 0, CKR_SAVED_STATE_INVALID},
                      BadState{"FlagsEncrypt", 120, CKF_ENCRYPT, 0, 0, 0, 0, CKR_SAVED_STATE_INVALID},
                      BadState{"EncryptionKey", 120, CKF_DIGEST, 0, 0, 1, 0, CKR_KEY_NOT_NEEDED},
                      BadState{"AuthenticationKey", 120, CKF_DIGEST, 0, 0, 0, 1, CKR_KEY_NOT_NEEDED},
                      BadState{"TooManyResults", 120, CKF_DIGEST, 5, 1, 0, 0, CKR_SAVED_STATE_INVALID},
                      BadState{"HugeResultCount", 120, CKF_DIGEST, 0xFFFFFFFF, 1, 0, 0, CKR_SAVED_STATE_INVALID},
                      BadState{"ResultHandleZero", 120, CKF_DIGEST, 1, 0, 0, 0, CKR_SAVED_STATE_INVALID},
                      BadState{"ResultHandleFive", 120, CKF_DIGEST, 1, 5, 0, 0, CKR_SAVED_STATE_INVALID}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionRestored, NullStateIsRefusedOnlyOnceTheLengthIsRight)
{
    const Snapshot before = snapshot(f);
    EXPECT_RV(CKR_SAVED_STATE_INVALID, f->C_SetOperationState(1, nullptr, 0, 0, 0));
    EXPECT_RV(CKR_DATA_INVALID, f->C_SetOperationState(1, nullptr, 120, 0, 0));
    EXPECT_EQ(before, snapshot(f));
}

TEST_F(SessionRestored, UnreadEntriesOfASearchMayHoldAnything)
{
    State s;
    s.flags(CKF_DIGEST).nfound(1).found(0, 4).found(1, 0xDEAD).found(3, 0);
    ASSERT_RV(CKR_OK, f->C_SetOperationState(1, s.data(), 120, 0, 0));
    const std::vector<unsigned char> buf = get(120, CKR_OK, 120);
    EXPECT_TRUE(std::equal(s.bytes.begin(), s.bytes.end(), buf.begin()));
}

TEST_F(SessionRestored, ReopeningTheSessionEndsTheDigestAndTheSearch)
{
    ASSERT_RV(CKR_OK, f->C_CloseSession(1));
    CK_SESSION_HANDLE h;
    ASSERT_RV(CKR_OK, open(f, CKF_SERIAL_SESSION, &h));
    CK_ULONG len = 120;
    EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, f->C_GetOperationState(1, nullptr, &len));
    // The state saved earlier can still be restored into the new session.
    ASSERT_RV(CKR_OK, f->C_SetOperationState(1, saved.data(), 120, 0, 0));
    const std::vector<unsigned char> buf = get(120, CKR_OK, 120);
    EXPECT_TRUE(std::equal(saved.bytes.begin(), saved.bytes.end(), buf.begin()));
}

TEST_F(SessionRestored, FinalizeAndInitializeKeepTheRecordButCloseTheSession)
{
    ASSERT_RV(CKR_OK, f->C_Finalize(nullptr));
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
    CK_ULONG len = 120;
    EXPECT_RV(CKR_SESSION_CLOSED, f->C_GetOperationState(1, nullptr, &len));
}
