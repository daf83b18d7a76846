// SPDX-License-Identifier: MIT
// The library, slot, token and mechanism descriptions and the UTC time text.
#include "module.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <ctime>

using namespace vv;

namespace {

#if ULONG_MAX == 0xFFFFFFFFUL
constexpr CK_ULONG unavailable = 0xFFFFFFFFUL;
#else
// All ones at the full width of unsigned long. A 64-bit build needs the longer literal, because
// 0xFFFFFFFF would be a different number there and the comparisons with CK_ULONG fields would
// fail.
constexpr CK_ULONG unavailable = 0xFFFFFFFFFFFFFFFFUL;
#endif

// A whole text field as it lies in the record, every byte of it.
template <std::size_t N>
std::string field(const unsigned char (&bytes)[N])
{
    // The length comes from the array type, not from a terminator: the fields are padded with
    // blanks and carry no closing zero, so building the string from the pointer alone would read
    // past the field. Padding is kept, so a comparison checks it too.
    return std::string(reinterpret_cast<const char*>(bytes), N);
}

std::string blanks(std::size_t n)
{
    return std::string(n, ' ');
}

// The time text of `t` in the token's form, broken down by gmtime_r (the
// token's text) or localtime_r (what it must not be).
std::string timeText(std::time_t t, std::tm* (*breakdown)(const std::time_t*, std::tm*))
{
    std::tm tm = {};
    breakdown(&t, &tm);
    char buf[32];
    // The last two zeros are literal text in the format, not a time unit. For 5 March 2024,
    // 07:08:09 the result is "2024030507080900": 14 digits of time and two zeros, 16 characters,
    // which fit the buffer with their terminator.
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S00", &tm);
    return buf;
}

// Looks at the raw bytes of the object, padding between members included, so a record must have
// been filled with memset for this to hold. An array argument binds by reference, so sizeof covers
// the whole array and not a pointer.
template <class T>
bool allBytes(const T& record, unsigned char value)
{
    const auto* p = reinterpret_cast<const unsigned char*>(&record);
    for (std::size_t i = 0; i < sizeof record; ++i)
        if (p[i] != value)
            return false;
    return true;
}

}  // namespace

// Empty on purpose: the class name becomes the suite name, and the tests on it call the module
// without initialising it themselves.
class Token : public Initialized {};
// As Token, but for tests that need a session already open, such as those that log in.
class TokenInSession : public Open {};

// ---- before and after initialisation --------------------------------------------

using TokenModule = Module;

TEST_F(TokenModule, AllSixInformationCallsNeedInitializeAndWriteNothing)
{
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
            ASSERT_RV(CKR_OK, f->C_Finalize(nullptr));
        }
        CK_INFO info;
        CK_SLOT_INFO slot;
        CK_TOKEN_INFO token;
        CK_MECHANISM_INFO mech;
        CK_ULONG list[4];
        CK_ULONG count = 4;
        std::memset(&info, 0xAB, sizeof info);
        std::memset(&slot, 0xAB, sizeof slot);
        std::memset(&token, 0xAB, sizeof token);
        std::memset(&mech, 0xAB, sizeof mech);
        std::memset(list, 0xAB, sizeof list);
        EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_GetInfo(&info));
        EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_GetSlotList(CK_TRUE, list, &count));
        EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_GetSlotList(CK_FALSE, nullptr, &count));
        for (CK_SLOT_ID id : {0ul, 1ul}) {
            EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_GetSlotInfo(id, &slot));
            EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_GetTokenInfo(id, &token));
            EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_GetMechanismList(id, list, &count));
            EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_GetMechanismList(id, nullptr, &count));
            EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_GetMechanismInfo(id, CKM_MD5, &mech));
        }
        EXPECT_EQ(4u, count) << "round " << round;
        EXPECT_TRUE(allBytes(info, 0xAB)) << "round " << round;
        EXPECT_TRUE(allBytes(slot, 0xAB)) << "round " << round;
        EXPECT_TRUE(allBytes(token, 0xAB)) << "round " << round;
        EXPECT_TRUE(allBytes(mech, 0xAB)) << "round " << round;
        EXPECT_TRUE(allBytes(list, 0xAB)) << "round " << round;
    }
}

// ---- the three records, byte for byte ----------------------------------------

TEST_F(Token, LibraryInfo)
{
    // The second call starts from a freshly marked record, so it has to fill every field again and
    // give the same answer as the first.
    for (int call = 0; call < 2; ++call) {
        CK_INFO info;
        std::memset(&info, 0xAB, sizeof info);
        ASSERT_RV(CKR_OK, f->C_GetInfo(&info));
        EXPECT_EQ(2, info.cryptokiVersion.major);
        EXPECT_EQ(10, info.cryptokiVersion.minor);
        // 23 characters of name and 9 blanks make the 32 bytes of the field. A zero terminator, or
        // marker bytes left in the tail, would fail the comparison.
        EXPECT_EQ("BrindlemoorSoftwareHall" + blanks(9), field(info.manufacturerID));
        EXPECT_EQ(0u, info.flags);
        EXPECT_EQ("VelmorVault" + blanks(21), field(info.libraryDescription));
        EXPECT_EQ(1, info.libraryVersion.major);
        EXPECT_EQ(10, info.libraryVersion.minor);
    }
}

TEST_F(Token, SlotInfo)
{
    CK_SLOT_INFO info;
    std::memset(&info, 0xAB, sizeof info);
    ASSERT_RV(CKR_OK, f->C_GetSlotInfo(0, &info));
    EXPECT_EQ("Velmor software slot" + blanks(44), field(info.slotDescription));
    EXPECT_EQ("BrindlemoorSoftwareHall" + blanks(9), field(info.manufacturerID));
    EXPECT_EQ(0x1u, info.flags);
    EXPECT_EQ(0, info.hardwareVersion.major);
    EXPECT_EQ(0, info.hardwareVersion.minor);
    EXPECT_EQ(1, info.firmwareVersion.major);
    EXPECT_EQ(0, info.firmwareVersion.minor);
}

TEST_F(Token, TokenInfo)
{
    const CK_TOKEN_INFO t = tokenInfo(f);
    EXPECT_EQ("VelmorVault" + blanks(21), field(t.label));
    EXPECT_EQ("BrindlemoorSoftwareHall" + blanks(9), field(t.manufacturerID));
    EXPECT_EQ("Soft" + blanks(12), field(t.model));
    EXPECT_EQ("0000000000000000", field(t.serialNumber));
    // The whole word is compared, so one flag too many fails as well as one missing. The PIN-state
    // tests below use this value as their base.
    EXPECT_EQ(0x46Fu, t.flags);
    EXPECT_EQ(1u, t.ulMaxSessionCount);
    EXPECT_EQ(0u, t.ulSessionCount);
    // These fields must hold the all-ones value and not 0, which would be a real count or size.
    EXPECT_EQ(unavailable, t.ulMaxRwSessionCount);
    EXPECT_EQ(0u, t.ulRwSessionCount);
    EXPECT_EQ(32u, t.ulMaxPinLen);
    EXPECT_EQ(4u, t.ulMinPinLen);
    EXPECT_EQ(unavailable, t.ulTotalPublicMemory);
    EXPECT_EQ(unavailable, t.ulFreePublicMemory);
    EXPECT_EQ(unavailable, t.ulTotalPrivateMemory);
    EXPECT_EQ(unavailable, t.ulFreePrivateMemory);
    EXPECT_EQ(0, t.hardwareVersion.major);
    EXPECT_EQ(0, t.hardwareVersion.minor);
    EXPECT_EQ(0, t.firmwareVersion.major);
    EXPECT_EQ(0, t.firmwareVersion.minor);
    // Just the form is checked here, 16 digits ending in "00". Whether the time is right is left
    // to the UtcTime tests.
    const std::string time = field(t.utcTime);
    EXPECT_TRUE(std::all_of(time.begin(), time.end(), [](char c) { return std::isdigit(c) != 0; })) << time;
    EXPECT_EQ("00", time.substr(14));
}

TEST_F(Token, SessionCountsFollowTheOpenSession)
{
    EXPECT_EQ(0u, tokenInfo(f).ulSessionCount);
    CK_SESSION_HANDLE h;
    // Opened without the read-write flag, so the total count rises to 1 while the read-write count
    // stays 0.
    ASSERT_RV(CKR_OK, f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    EXPECT_EQ(1u, tokenInfo(f).ulSessionCount);
    EXPECT_EQ(0u, tokenInfo(f).ulRwSessionCount);
    ASSERT_RV(CKR_OK, f->C_CloseSession(1));
    EXPECT_EQ(0u, tokenInfo(f).ulSessionCount);
    // This session is left open for C_Finalize to drop. Without it, the zero counts after the new
    // C_Initialize would prove nothing.
    ASSERT_RV(CKR_OK, f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    ASSERT_RV(CKR_OK, f->C_Finalize(nullptr));
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
    EXPECT_EQ(0u, tokenInfo(f).ulSessionCount);
    EXPECT_EQ(0u, tokenInfo(f).ulRwSessionCount);
}

// ---- the PIN-state flags -------------------------------------------------------

TEST_F(TokenInSession, PinStateFlagsCountTheWrongUserPins)
{
    // The flags after 0, 1, 2 and 3 wrong PINs: COUNT_LOW 0x10000,
    // FINAL_TRY 0x20000, LOCKED 0x40000; the SO flags never show.
    const CK_FLAGS expected[] = {0x46F, 0x1046F, 0x3046F, 0x5046F};
    // The index is the number of wrong PINs so far. Against the base 0x46F, 0x3046F adds COUNT_LOW
    // and FINAL_TRY, while 0x5046F adds COUNT_LOW and LOCKED: FINAL_TRY goes away once the PIN is
    // locked, COUNT_LOW stays.
    EXPECT_EQ(expected[0], tokenInfo(f).flags);
    for (int wrong = 1; wrong <= 3; ++wrong) {
        EXPECT_RV(CKR_PIN_INCORRECT, login(f, "wrong-pin"));
        EXPECT_EQ(expected[wrong], tokenInfo(f).flags) << wrong << " wrong";
    }
    // This is the right PIN, which logs in elsewhere in these tests. After three wrong ones it is
    // refused too, and the attempt leaves the flags as they were.
    EXPECT_RV(CKR_PIN_LOCKED, login(f, "tumbleaf"));
    EXPECT_EQ(expected[3], tokenInfo(f).flags);
}

TEST_F(TokenInSession, PinStateFlagsClearOnASuccessfulLogin)
{
    // Two wrong PINs bring the flags to 0x3046F, one try short of the lock. The login that follows
    // must clear both added flags, not just FINAL_TRY.
    ASSERT_RV(CKR_PIN_INCORRECT, login(f, "wrong-pin"));
    ASSERT_RV(CKR_PIN_INCORRECT, login(f, "wrong-pin"));
    ASSERT_RV(CKR_OK, login(f, "tumbleaf"));
    EXPECT_EQ(0x46Fu, tokenInfo(f).flags);
}

// ---- the UTC time text ---------------------------------------------------------

struct Zone {
    const char* name;
    const char* tz;  // null: TZ unset
    bool offset;     // a fixed offset from UTC, which needs no zone files
};

class UtcTime : public Initialized, public ::testing::WithParamInterface<Zone> {
protected:
    void TearDown() override
    {
        // TZ belongs to the whole process, so the zone of one case would otherwise carry over into
        // later tests. The tzset call makes the C library drop the zone it has already read.
        unsetenv("TZ");
        tzset();
        Initialized::TearDown();
    }
};

TEST_P(UtcTime, FollowsUtcWhateverTheLocalZone)
{
    if (GetParam().tz != nullptr)
        setenv("TZ", GetParam().tz, 1);
    else
        unsetenv("TZ");
    // localtime_r need not read TZ again by itself, so without this call the local texts could
    // still be in the previous zone.
    tzset();
    // The clock is read on both sides of the call because a second may tick over in between. If it
    // goes from 05 to 06, the token may rightly show either one.
    const std::time_t before = std::time(nullptr);
    const std::string text = field(tokenInfo(f).utcTime);
    const std::time_t after = std::time(nullptr);
    const std::string utcBefore = timeText(before, gmtime_r), utcAfter = timeText(after, gmtime_r);
    const std::string localBefore = timeText(before, localtime_r), localAfter = timeText(after, localtime_r);
    ASSERT_EQ(16u, text.size());
    // Guards against an empty pass: if the setting had no effect, local time would equal UTC and
    // the test could not tell them apart. In TZ notation the sign counts westward, so "XYZ-9" is
    // nine hours ahead of UTC and "ABC+12" twelve behind. New York is not held to this, since its
    // rules come from zone files that a system may lack.
    if (GetParam().offset) {
        ASSERT_NE(utcBefore, localBefore) << "the zone did not take";
    }
    EXPECT_TRUE(text == utcBefore || text == utcAfter) << text << " is neither " << utcBefore << " nor " << utcAfter;
    // In the zones that are not UTC the test tells the two apart.
    if (localBefore != utcBefore && localAfter != utcAfter) {
        EXPECT_NE(localBefore, text);
        EXPECT_NE(localAfter, text);
    }
}

INSTANTIATE_TEST_SUITE_P(Token, UtcTime,
                         ::testing::Values(Zone{"TzUnset", nullptr, false}, Zone{"Utc", "UTC0", false},
                                           Zone{"FixedPlusNine", "XYZ-9", true},
                                           Zone{"FixedMinusTwelve", "ABC+12", true},
                                           Zone{"NewYork", "America/New_York", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the two lists ----------------------------------------------------------------

enum class List { slots, mechanisms };

struct ListCase {
    const char* name;
    List list;
    // Passes a null list, which asks for the count alone; the capacity is then ignored, as the
    // case with 77 shows.
    bool nullList;
    CK_ULONG capacity;
    CK_RV expected;
    // The count expected after the call. It is the full number of entries even when the call
    // answers CKR_BUFFER_TOO_SMALL, so a caller can size its list from it.
    CK_ULONG count;
    std::vector<CK_ULONG> entries;  // what the list must start with
};

class ListNegotiation : public Initialized, public ::testing::WithParamInterface<ListCase> {
protected:
    // Lets one test body drive both list calls. The mechanism call takes no tokenPresent, so its
    // cases simply run twice with the same arguments.
    CK_RV get(CK_BBOOL tokenPresent, CK_ULONG* list, CK_ULONG* count)
    {
        return GetParam().list == List::slots ? f->C_GetSlotList(tokenPresent, list, count)
                                              : f->C_GetMechanismList(0, list, count);
    }
};

TEST_P(ListNegotiation, StoresTheCountAndWritesOnlyWhatFits)
{
    const ListCase& c = GetParam();
    constexpr CK_ULONG untouched = 0xABABABAB;
    for (const CK_BBOOL tokenPresent : {CK_BBOOL{CK_FALSE}, CK_BBOOL{CK_TRUE}}) {
        // Eight entries, more than the largest capacity given with a real list (5), so writing
        // beyond the capacity shows up inside the vector.
        std::vector<CK_ULONG> list(8, untouched);
        // Goes in as the capacity and comes out as the number of entries, so it has to be set anew
        // for each call.
        CK_ULONG count = c.capacity;
        EXPECT_RV(c.expected, get(tokenPresent, c.nullList ? nullptr : list.data(), &count));
        EXPECT_EQ(c.count, count);
        std::vector<CK_ULONG> expected = c.entries;
        // Fills up the expected list with the marker. With {0x210, 0x220} that means two
        // mechanisms and six untouched entries; for capacity 1 all eight are untouched, so a list
        // that is too short gets nothing, not even the one entry that would fit.
        expected.resize(list.size(), untouched);
        EXPECT_EQ(expected, list) << "tokenPresent " << int(tokenPresent);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Token, ListNegotiation,
    ::testing::Values(ListCase{"SlotsNullList", List::slots, true, 0, CKR_OK, 1, {}},
                      ListCase{"SlotsNullListAnyCapacity", List::slots, true, 77, CKR_OK, 1, {}},
                      ListCase{"SlotsCapacity0", List::slots, false, 0, CKR_BUFFER_TOO_SMALL, 1, {}},
                      ListCase{"SlotsCapacity1", List::slots, false, 1, CKR_OK, 1, {0}},
                      ListCase{"SlotsCapacity5", List::slots, false, 5, CKR_OK, 1, {0}},
                      ListCase{"MechanismsNullList", List::mechanisms, true, 0, CKR_OK, 2, {}},
                      ListCase{"MechanismsCapacity0", List::mechanisms, false, 0, CKR_BUFFER_TOO_SMALL, 2, {}},
                      ListCase{"MechanismsCapacity1", List::mechanisms, false, 1, CKR_BUFFER_TOO_SMALL, 2, {}},
                      ListCase{"MechanismsCapacity2", List::mechanisms, false, 2, CKR_OK, 2, {0x210, 0x220}},
                      ListCase{"MechanismsCapacity5", List::mechanisms, false, 5, CKR_OK, 2, {0x210, 0x220}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- mechanism information ---------------------------------------------------------

struct MechanismCase {
    const char* name;
    CK_MECHANISM_TYPE type;
    CK_RV expected;
};

class MechanismInfo : public Initialized, public ::testing::WithParamInterface<MechanismCase> {};

TEST_P(MechanismInfo, DigestsOnlyAndNothingWrittenForTheRest)
{
    CK_MECHANISM_INFO info;
    std::memset(&info, 0xAB, sizeof info);
    EXPECT_RV(GetParam().expected, f->C_GetMechanismInfo(0, GetParam().type, &info));
    if (GetParam().expected == CKR_OK) {
        EXPECT_EQ(0u, info.ulMinKeySize);
        EXPECT_EQ(0u, info.ulMaxKeySize);
        EXPECT_EQ(0x400u, info.flags);
    } else {
        // A refused mechanism must leave the caller's record exactly as it was, with no zeroing
        // first.
        EXPECT_TRUE(allBytes(info, 0xAB));
    }
}

// A function rather than a list inside the macro below, because one case depends on an #if, and
// preprocessor directives within macro arguments are undefined.
std::vector<MechanismCase> mechanismCases()
{
    std::vector<MechanismCase> cases = {
        {"Md5", 0x210, CKR_OK},
        {"Sha1", 0x220, CKR_OK},
        {"RsaPkcs", 0x001, CKR_MECHANISM_INVALID},
        {"Zero", 0x000, CKR_MECHANISM_INVALID},
        {"Md5Hmac", 0x211, CKR_MECHANISM_INVALID},
        {"Sha256", 0x250, CKR_MECHANISM_INVALID},
        {"AllOnes", unavailable, CKR_MECHANISM_INVALID},
    };
#if ULONG_MAX > 0xFFFFFFFFUL  // a 64-bit CK_ULONG: not in 32-bit builds, nor on Windows
    // Its low 32 bits are 0x210, the accepted MD5 type. A module that cut the type down to 32 bits
    // would take it for MD5, so this checks that the full width is compared.
    cases.push_back({"Md5InTheLow32Bits", 0x100000210UL, CKR_MECHANISM_INVALID});
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Token, MechanismInfo, ::testing::ValuesIn(mechanismCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- null pointers ---------------------------------------------------------------

TEST_F(TokenInSession, NullRecordAndCountPointersAreRefused)
{
    // Taken before the refused calls and compared after them, to show that none of them changed
    // the state the snapshot covers.
    const Snapshot before = snapshot(f);
    CK_ULONG list[4] = {7, 7, 7, 7};
    EXPECT_RV(CKR_DATA_INVALID, f->C_GetInfo(nullptr));
    EXPECT_RV(CKR_DATA_INVALID, f->C_GetSlotList(CK_TRUE, nullptr, nullptr));
    // A real list without a count gives no capacity, so the call has to be refused before anything
    // is stored in the list.
    EXPECT_RV(CKR_DATA_INVALID, f->C_GetSlotList(CK_FALSE, list, nullptr));
    EXPECT_RV(CKR_DATA_INVALID, f->C_GetSlotInfo(0, nullptr));
    EXPECT_RV(CKR_DATA_INVALID, f->C_GetTokenInfo(0, nullptr));
    EXPECT_RV(CKR_DATA_INVALID, f->C_GetMechanismList(0, nullptr, nullptr));
    EXPECT_RV(CKR_DATA_INVALID, f->C_GetMechanismList(0, list, nullptr));
    // SHA-1 is a supported mechanism, so here the null record is what gets refused. Together with
    // the next call this fixes the order: the mechanism is checked first, the pointer after it.
    EXPECT_RV(CKR_DATA_INVALID, f->C_GetMechanismInfo(0, CKM_SHA_1, nullptr));
    // An unknown mechanism is answered as such; nothing would be written.
    EXPECT_RV(CKR_MECHANISM_INVALID, f->C_GetMechanismInfo(0, CKM_RSA_PKCS, nullptr));
    // Two entries are enough to look at, since the slot list has one entry and the mechanism list
    // two.
    EXPECT_EQ(7u, list[0]);
    EXPECT_EQ(7u, list[1]);
    EXPECT_EQ(before, snapshot(f));
}
