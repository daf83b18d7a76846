// SPDX-License-Identifier: MIT
// VELMORVAULT_FAULTS at work, in either library: one fixed sequence of calls
// under each kind of schedule, its answers and the state it leaves; the
// guard before the schedule; events; the trace; refused schedules.
#include "module.hpp"

#include <array>
#include <initializer_list>

using namespace vv;

namespace {

// Runs the library under fault schedules read from VELMORVAULT_FAULTS and checks which calls fail,
// with what code, and what state remains. initializeWith puts the schedule in the environment just
// for C_Initialize; runSequence then makes a fixed series of calls and records each answer. The
// Sequence suite compares that record with table rows written as differences from a run without
// faults. The remaining tests make single calls, because they depend on how calls are counted
// across C_Finalize and a second C_Initialize. Each successful C_Initialize is paired with a
// C_Finalize.
constexpr CK_FLAGS serial = CKF_SERIAL_SESSION;

// The sequence, call by call; with no schedule each answers CKR_OK but the two
// waits, which find no event. Outside this namespace, login, sessionInfo and
// tokenInfo are also module.hpp's helpers: there the steps are written Step::.
enum Step {
    // The steps index Answers and stand in the order in which runSequence makes them. A step's
    // value plus one is thus its number among all calls, which the `*` schedules count:
    // sessionInfo is call 9, closeSession call 13. Moving a step means renumbering those
    // schedules.
    slotList,      // C_GetSlotList(CK_TRUE, room for one)
    slotInfo,      // C_GetSlotInfo
    openSession,   // C_OpenSession
    login,         // C_Login as the user
    digestInit,    // C_DigestInit(SHA-1)
    update1,       // C_DigestUpdate("abc")
    update2,       // C_DigestUpdate("def")
    digestFinal,   // C_DigestFinal, with room for the digest
    sessionInfo,   // C_GetSessionInfo
    tokenInfo,     // C_GetTokenInfo
    wait1,         // C_WaitForSlotEvent(CKF_DONT_BLOCK)
    wait2,         // the same again
    closeSession,  // C_CloseSession
    // Not a call but their number, 13, which sizes Answers; it has to stay last.
    steps
};
using Answers = std::array<CK_RV, steps>;

Answers usual()
{
    Answers a;
    // An array of this kind starts with indeterminate values, so it is filled before the
    // exceptions are set.
    a.fill(CKR_OK);
    a[wait1] = a[wait2] = CKR_NO_EVENT;
    return a;
}

// Lets a table row name only the steps that a schedule changes; every other step keeps its usual
// answer.
Answers usualBut(std::initializer_list<std::pair<Step, CK_RV>> changes)
{
    Answers a = usual();
    for (const auto& [step, rv] : changes)
        a[step] = rv;
    return a;
}

// What the sequence saw and left.
struct Outcome {
    Answers answers;
    CK_ULONG slots;        // what C_GetSlotList(CK_TRUE) counted
    // Stays 0 when the call writes nothing. That is also the value of CKS_RO_PUBLIC_SESSION, so it
    // means something only together with the answer.
    CK_STATE state;        // what C_GetSessionInfo gave, when it answered
    CK_FLAGS slotFlags;    // C_GetSlotInfo's flags afterwards
    CK_ULONG sessionsAfter;  // C_GetTokenInfo's count afterwards (when present)
};

Outcome runSequence(CK_FUNCTION_LIST* f)
{
    // Zeroes every field, so slotFlags and sessionsAfter are 0 if the calls that would set them
    // are refused.
    Outcome r = {};
    Answers& a = r.answers;
    CK_SLOT_ID list[1] = {99};
    // The room in the list goes in and the count comes out: 1 as usual, 0 while the token is
    // absent.
    r.slots = 1;
    a[slotList] = f->C_GetSlotList(CK_TRUE, list, &r.slots);
    CK_SLOT_INFO slot = {};
    a[slotInfo] = f->C_GetSlotInfo(0, &slot);
    CK_SESSION_HANDLE h = 0;
    a[openSession] = f->C_OpenSession(0, serial, nullptr, nullptr, &h);
    // With no session opened, the remaining steps still need a handle to name. They use 1, which
    // is not open, and under the "absent" schedule answer CKR_SESSION_CLOSED.
    if (a[openSession] != CKR_OK)
        h = 1;
    a[login] = logIn(f, h);
    CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 0};
    a[digestInit] = f->C_DigestInit(h, &sha1);
    CK_BYTE abc[] = {'a', 'b', 'c'};
    CK_BYTE def[] = {'d', 'e', 'f'};
    a[update1] = f->C_DigestUpdate(h, abc, sizeof abc);
    a[update2] = f->C_DigestUpdate(h, def, sizeof def);
    CK_BYTE digest[20];
    // Exactly the length of a SHA-1 digest, so CKR_BUFFER_TOO_SMALL can only come from the
    // schedule.
    CK_ULONG len = sizeof digest;
    a[digestFinal] = f->C_DigestFinal(h, digest, &len);
    CK_SESSION_INFO info = {};
    a[sessionInfo] = f->C_GetSessionInfo(h, &info);
    r.state = info.state;
    CK_TOKEN_INFO token = {};
    a[tokenInfo] = f->C_GetTokenInfo(0, &token);
    CK_SLOT_ID event = 99;
    // CKF_DONT_BLOCK makes the wait return at once with CKR_NO_EVENT if nothing has happened. Two
    // waits can tell one pending event from two.
    a[wait1] = f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr);
    a[wait2] = f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr);
    a[closeSession] = f->C_CloseSession(h);
    CK_SLOT_INFO after = {};
    // This call and C_GetTokenInfo below are numbers 14 and 15, and the schedule still applies to
    // them. Under `*=@10+` both are refused, so that row expects slot flags of 0.
    if (f->C_GetSlotInfo(0, &after) == CKR_OK)
        r.slotFlags = after.flags;
    CK_TOKEN_INFO tokenAfter = {};
    if (f->C_GetTokenInfo(0, &tokenAfter) == CKR_OK)
        r.sessionsAfter = tokenAfter.ulSessionCount;
    return r;
}

// Turns the answers into one line of names, so a failed comparison shows the whole sequence in
// readable form instead of thirteen numbers.
std::string names(const Answers& a)
{
    std::string out;
    for (CK_RV rv : a)
        out += rvName(rv) + " ";
    return out;
}

// Initialises the library with `schedule` as VELMORVAULT_FAULTS.
CK_RV initializeWith(CK_FUNCTION_LIST* f, const char* schedule)
{
    setenv("VELMORVAULT_FAULTS", schedule, 1);
    const CK_RV rv = f->C_Initialize(nullptr);
    // The schedule is taken up during C_Initialize and goes on working without the variable.
    // Removing it here keeps it from reaching a later C_Initialize that sets none.
    unsetenv("VELMORVAULT_FAULTS");
    return rv;
}

constexpr CK_FLAGS present = CKF_TOKEN_PRESENT;
// Both flags together: expected once a token has been inserted. While the token is out, the slot
// shows CKF_REMOVABLE_DEVICE alone.
constexpr CK_FLAGS removable = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE;

}  // namespace

// ---- one sequence, each kind of schedule ------------------------------------------

struct ScheduleCase {
    const char* name;
    const char* schedule;
    Answers answers;
    CK_ULONG slots;     // C_GetSlotList(CK_TRUE)'s count
    CK_STATE state;     // the session's state at sessionInfo, when it answered
    CK_FLAGS slotFlags; // afterwards
};

class Sequence : public Module, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(Sequence, AnswersAndState)
{
    const ScheduleCase& c = GetParam();
    // An assertion, because without an initialised library every later answer would be wrong for
    // the same reason.
    ASSERT_RV(CKR_OK, initializeWith(f, c.schedule));
    const Outcome r = runSequence(f);
    EXPECT_EQ(names(c.answers), names(r.answers));
    EXPECT_EQ(c.slots, r.slots);
    // Where the schedule refuses C_GetSessionInfo there is no state to compare, and the row's
    // value is not used.
    if (r.answers[Step::sessionInfo] == CKR_OK) {
        EXPECT_EQ(c.state, r.state);
    }
    // Only the presence and removable flags depend on the schedules; the mask leaves other flags
    // out of the comparison.
    EXPECT_EQ(c.slotFlags, r.slotFlags & (CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE));
    // A C_CloseSession refused with CKR_GENERAL_ERROR did not run, so its session may still be
    // open. With CKR_SESSION_CLOSED there was none left to close, and the count must be 0.
    if (r.answers[closeSession] != CKR_GENERAL_ERROR) {
        EXPECT_EQ(0u, r.sessionsAfter) << "no session is left open";
    }
    // C_Finalize succeeds even under `*=@10+`, so `*` does not extend to it.
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

// The sequence opens its session without CKF_RW_SESSION, so the read-only states apply.
constexpr CK_STATE user = CKS_RO_USER_FUNCTIONS;
constexpr CK_STATE nobody = CKS_RO_PUBLIC_SESSION;

// Worked rows: C_DigestUpdate=@2 hits update2, which is call 7 overall, while `*=@9-13` hits
// sessionInfo to closeSession. In ChainTriesTheNextTerm, @5 never matches because the site is
// called only twice, so @2 decides. C_Login is call 4 and fits both entries of NamedSiteBeforeAny;
// the named one wins although it stands second. In AbsentUntilInserted the token is counted as
// missing at call 1 and inserted at call 3, in time for C_OpenSession to succeed, and wait1
// reports the insertion. A removal followed by an insertion leaves two events, one for each wait.
INSTANTIATE_TEST_SUITE_P(
    Faults, Sequence,
    ::testing::Values(
        ScheduleCase{"Unset", "", usual(), 1, user, present},
        ScheduleCase{"NeverFires", "C_SignRecover=@4000000000 rv(CKR_DEVICE_ERROR)", usual(), 1, user, present},
        // @N is the site's own N-th call; a refused call changes nothing, so the digest goes on.
        ScheduleCase{"NthCallOfASite", "C_DigestUpdate=@2 rv(CKR_DEVICE_ERROR)",
                     usualBut({{update2, CKR_DEVICE_ERROR}}), 1, user, present},
        ScheduleCase{"RangeOfCalls", "C_DigestUpdate = @1-2 rv(0x30)",
                     usualBut({{update1, CKR_DEVICE_ERROR}, {update2, CKR_DEVICE_ERROR}}), 1, user, present},
        ScheduleCase{"CallsNineToThirteen", "*=@9-13 rv(CKR_GENERAL_ERROR)",
                     usualBut({{Step::sessionInfo, CKR_GENERAL_ERROR},
                               {Step::tokenInfo, CKR_GENERAL_ERROR},
                               {wait1, CKR_GENERAL_ERROR},
                               {wait2, CKR_GENERAL_ERROR},
                               {closeSession, CKR_GENERAL_ERROR}}),
                     1, user, present},
        ScheduleCase{"FiresAtMostCTimes", "*=2* rv(CKR_DEVICE_MEMORY)",
                     usualBut({{slotList, CKR_DEVICE_MEMORY}, {slotInfo, CKR_DEVICE_MEMORY}}), 1, user, present},
        ScheduleCase{"ChainTriesTheNextTerm", "C_DigestUpdate=@5 rv(CKR_DEVICE_ERROR) -> @2 rv(CKR_DATA_LEN_RANGE)",
                     usualBut({{update2, CKR_DATA_LEN_RANGE}}), 1, user, present},
        ScheduleCase{"NamedSiteBeforeAny", "*=@4 rv(CKR_DEVICE_ERROR); C_Login=rv(CKR_PIN_EXPIRED)",
                     usualBut({{Step::login, CKR_PIN_EXPIRED}}), 1, nobody, present},
        ScheduleCase{"ZeroPercentNeverFires", "*=0% rv(CKR_DEVICE_ERROR)", usual(), 1, user, present},
        ScheduleCase{"EveryCallFromTheTenth", "*=@10+ rv(CKR_GENERAL_ERROR)",
                     usualBut({{Step::tokenInfo, CKR_GENERAL_ERROR},
                               {wait1, CKR_GENERAL_ERROR},
                               {wait2, CKR_GENERAL_ERROR},
                               {closeSession, CKR_GENERAL_ERROR}}),
                     1, user, 0},
        ScheduleCase{"LogoutThenAsUsual", "C_DigestFinal=logout", usual(), 1, nobody, present},
        ScheduleCase{"ShortBuffer", "C_DigestFinal=short", usualBut({{digestFinal, CKR_BUFFER_TOO_SMALL}}), 1, user,
                     present},
        // Not a size negotiation: the term does not fire, and the chain goes on.
        ScheduleCase{"ShortOnlyWhereASizeIsNegotiated", "C_DigestUpdate=short -> @2 rv(CKR_DEVICE_ERROR)",
                     usualBut({{update2, CKR_DEVICE_ERROR}}), 1, user, present},
        ScheduleCase{"RestartEndsTheSessions", "C_DigestUpdate=@2 restart",
                     usualBut({{update2, CKR_DEVICE_ERROR},
                               {digestFinal, CKR_SESSION_CLOSED},
                               {Step::sessionInfo, CKR_SESSION_CLOSED},
                               {closeSession, CKR_SESSION_CLOSED}}),
                     1, user, present},
        ScheduleCase{"RemoveTakesTheTokenOut", "C_DigestUpdate=@2 remove",
                     usualBut({{update2, CKR_DEVICE_REMOVED},
                               {digestFinal, CKR_SESSION_CLOSED},
                               {Step::sessionInfo, CKR_SESSION_CLOSED},
                               {Step::tokenInfo, CKR_TOKEN_NOT_PRESENT},
                               {wait1, CKR_OK},
                               {closeSession, CKR_SESSION_CLOSED}}),
                     1, user, CKF_REMOVABLE_DEVICE},
        ScheduleCase{"RemoveThenInsert", "C_DigestUpdate=@2 remove; C_GetTokenInfo=insert",
                     usualBut({{update2, CKR_DEVICE_REMOVED},
                               {digestFinal, CKR_SESSION_CLOSED},
                               {Step::sessionInfo, CKR_SESSION_CLOSED},
                               {wait1, CKR_OK},
                               {wait2, CKR_OK},
                               {closeSession, CKR_SESSION_CLOSED}}),
                     1, user, removable},
        ScheduleCase{"AbsentUntilInserted", "absent; *=@3 insert", usualBut({{wait1, CKR_OK}}), 0, user, removable},
        ScheduleCase{"AbsentForGood", "absent",
                     usualBut({{openSession, CKR_TOKEN_NOT_PRESENT},
                               {Step::login, CKR_SESSION_CLOSED},
                               {digestInit, CKR_SESSION_CLOSED},
                               {update1, CKR_SESSION_CLOSED},
                               {update2, CKR_SESSION_CLOSED},
                               {digestFinal, CKR_SESSION_CLOSED},
                               {Step::sessionInfo, CKR_SESSION_CLOSED},
                               {Step::tokenInfo, CKR_TOKEN_NOT_PRESENT},
                               {closeSession, CKR_SESSION_CLOSED}}),
                     0, user, CKF_REMOVABLE_DEVICE},
        ScheduleCase{"SleepThenAsUsual", "C_GetSessionInfo=sleep(20)", usual(), 1, user, present}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the guard answers first; every call counts ----------------------------------

using FaultsModule = Module;

TEST_F(FaultsModule, GuardAnswersBeforeTheScheduleAndRefusedCallsCount)
{
    // If the schedule were asked before the guard, call 1 would answer CKR_GENERAL_ERROR. If
    // refused calls were not counted, the call after C_OpenSession would be number 1 and get that
    // code instead of CKR_DEVICE_ERROR.
    ASSERT_RV(CKR_OK, initializeWith(f, "C_GetSessionInfo=@2 rv(CKR_DEVICE_ERROR) -> @1 rv(CKR_GENERAL_ERROR)"));
    CK_SESSION_INFO info = {};
    EXPECT_RV(CKR_SESSION_CLOSED, f->C_GetSessionInfo(1, &info)) << "call 1: the guard's answer, undecided";
    CK_SESSION_HANDLE h = 0;
    ASSERT_RV(CKR_OK, f->C_OpenSession(0, serial, nullptr, nullptr, &h));
    EXPECT_RV(CKR_DEVICE_ERROR, f->C_GetSessionInfo(h, &info)) << "call 2";
    EXPECT_RV(CKR_OK, f->C_GetSessionInfo(h, &info)) << "call 3: @1 was not decided when it was the call";
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

// Counts and fire counts outlive C_Finalize; a changed text starts the run again.
TEST_F(FaultsModule, ScheduleLastsUntilItsTextChanges)
{
    const char* once = "C_GetInfo=1* rv(CKR_DEVICE_ERROR)";
    CK_INFO info = {};
    ASSERT_RV(CKR_OK, initializeWith(f, once));
    EXPECT_RV(CKR_DEVICE_ERROR, f->C_GetInfo(&info));
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    // The same text again, so its one firing is already spent and C_GetInfo succeeds.
    ASSERT_RV(CKR_OK, initializeWith(f, once));
    EXPECT_RV(CKR_OK, f->C_GetInfo(&info)) << "fired once, stays fired";
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    // Differs only by the space at the end. The texts are compared as written, not by meaning, so
    // even this begins a new run.
    ASSERT_RV(CKR_OK, initializeWith(f, "C_GetInfo=1* rv(CKR_DEVICE_ERROR) "));
    EXPECT_RV(CKR_DEVICE_ERROR, f->C_GetInfo(&info)) << "a changed text starts again";
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

// The same seed gives the same failures, run after run.
TEST_F(FaultsModule, SeededDrawsRepeat)
{
    const char* seeded = "seed=7; *=50% rv(CKR_DEVICE_ERROR)";
    ASSERT_RV(CKR_OK, initializeWith(f, seeded));
    const Answers first = runSequence(f).answers;
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    // Also needed to rewind the first schedule: an unchanged text would go on with its run, and
    // the draws would continue where they stopped instead of starting from the seed again.
    ASSERT_RV(CKR_OK, initializeWith(f, "seed=8; *=50% rv(CKR_DEVICE_ERROR)"));
    const Answers other = runSequence(f).answers;
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    ASSERT_RV(CKR_OK, initializeWith(f, seeded));
    // Compares all thirteen answers at once, so the draws must repeat in order and not just in
    // number.
    EXPECT_EQ(names(first), names(runSequence(f).answers));
    EXPECT_NE(names(first), names(other)) << "another seed, other draws";
    EXPECT_NE(names(first), names(usual())) << "half the calls fail";
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

// A removal ended by C_Finalize: the token is back, and no event is pending.
TEST_F(FaultsModule, FinalizeEndsARemoval)
{
    ASSERT_RV(CKR_OK, initializeWith(f, "C_GetInfo=@1 remove"));
    CK_INFO info = {};
    EXPECT_RV(CKR_DEVICE_REMOVED, f->C_GetInfo(&info));
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    // The text is unchanged, so the schedule does not start over, and it must be C_Finalize that
    // ended the removal. The call numbered 1 is past, so the token is not removed a second time.
    ASSERT_RV(CKR_OK, initializeWith(f, "C_GetInfo=@1 remove"));
    CK_SLOT_INFO slot = {};
    EXPECT_RV(CKR_OK, f->C_GetSlotInfo(0, &slot));
    EXPECT_NE(0u, slot.flags & CKF_TOKEN_PRESENT);
    CK_SLOT_ID event = 0;
    // The token's return is not announced: neither the removal nor its end may be left behind as
    // an event.
    EXPECT_RV(CKR_NO_EVENT, f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr));
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

// Between C_Finalize and the next C_Initialize no fault is decided: the wait,
// which no guard refuses there, answers as it always does, and a removal it
// would have made does not outlast the next C_Initialize.
TEST_F(FaultsModule, NothingIsDecidedWhileNotInitialised)
{
    // The term has no @N and no count, so it fits every wait. CKR_NO_EVENT below therefore shows
    // that the schedule was not asked, not that its turn had not come.
    const char* text = "C_WaitForSlotEvent=remove";
    ASSERT_RV(CKR_OK, initializeWith(f, text));
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    CK_SLOT_ID event = 0;
    EXPECT_RV(CKR_NO_EVENT, f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr));
    ASSERT_RV(CKR_OK, initializeWith(f, text));
    CK_SLOT_INFO slot = {};
    EXPECT_RV(CKR_OK, f->C_GetSlotInfo(0, &slot));
    EXPECT_NE(0u, slot.flags & CKF_TOKEN_PRESENT);
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

// A size negotiation made short stores what a buffer too small gets.
TEST_F(FaultsModule, ShortAttributeValueIsUnavailable)
{
    ASSERT_RV(CKR_OK, initializeWith(f, "C_GetAttributeValue=1* short"));
    CK_SESSION_HANDLE h = 0;
    ASSERT_RV(CKR_OK, f->C_OpenSession(0, serial, nullptr, nullptr, &h));
    CK_OBJECT_CLASS cls = 0;
    // A null pValue makes the first read a size query, which stores the needed length in
    // ulValueLen.
    CK_ATTRIBUTE a = {CKA_CLASS, nullptr, 0};
    EXPECT_RV(CKR_OK, f->C_GetAttributeValue(h, 2, &a, 1)) << "a size query is not made short, nor uses the term up";
    // ulValueLen now holds the size from the query, so there is enough room and the refusal that
    // follows can only come from the schedule.
    a.pValue = &cls;
    EXPECT_RV(CKR_BUFFER_TOO_SMALL, f->C_GetAttributeValue(h, 2, &a, 1)) << "the read, with room for the value";
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, a.ulValueLen);
    // The refused read has overwritten the length with CK_UNAVAILABLE_INFORMATION, so the real
    // size has to be set again before the next read.
    a.ulValueLen = sizeof cls;
    // The term fires at most once and is used up, so this read delivers the value.
    EXPECT_RV(CKR_OK, f->C_GetAttributeValue(h, 2, &a, 1));
    EXPECT_EQ(static_cast<CK_OBJECT_CLASS>(CKO_DATA), cls);
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

// ---- the trace ----------------------------------------------------------------------

TEST_F(FaultsModule, DecidedCallsTraceTheirFault)
{
    ASSERT_RV(CKR_OK, initializeWith(f, "C_GetInfo=@2 rv(CKR_DEVICE_ERROR)"));
    CK_INFO info = {};
    // Set around the captured calls only, after C_Initialize has run, so tracing does not depend
    // on the variable being there at initialisation.
    setenv("DEBUG", "", 1);
    const std::string out = captured(
        [&](CK_FUNCTION_LIST* list) {
            (void)list->C_GetInfo(&info);
            (void)list->C_GetInfo(&info);
        },
        f);
    unsetenv("DEBUG");
    // Both calls are traced as usual. Only the second, which the schedule decided, gets a further
    // line with its number at the site and the fault; the undecided first call gets none.
    EXPECT_EQ("VelmorVault: C_GetInfo()\n"
              "VelmorVault: C_GetInfo()\n"
              "VelmorVault: C_GetInfo() call 2: rv(CKR_DEVICE_ERROR)\n",
              out);
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

// ---- refused schedules ------------------------------------------------------------------

struct RefusedCase {
    const char* name;
    const char* schedule;
    // Counted from 0 at the start of the schedule's text, and looked for as part of the message.
    const char* where;  // in the line: the byte offset
};

class Refused : public Module, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, LeaveItUninitialisedWithOneLine)
{
    const RefusedCase& c = GetParam();
    ::testing::internal::CaptureStderr();
    // Only this call runs while stderr is captured, so the single newline counted below belongs to
    // its message.
    const CK_RV rv = initializeWith(f, c.schedule);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_RV(CKR_FUNCTION_FAILED, rv);
    EXPECT_NE(std::string::npos, err.find("VELMORVAULT_FAULTS")) << err;
    EXPECT_NE(std::string::npos, err.find(c.where)) << err;
    EXPECT_NE(std::string::npos, err.find("expected")) << err;
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    CK_INFO info = {};
    // The failed C_Initialize must leave the library as if it had not been called.
    EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_GetInfo(&info));
    ASSERT_RV(CKR_OK, initializeWith(f, "")) << "and nothing of it stays";
    EXPECT_RV(CKR_OK, f->C_GetInfo(&info));
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

// In "*=rv(CKR_NO_SUCH_THING)" the code begins at byte 5, after `*=rv(`. The number in HugeNumber
// begins at byte 3, behind the @. EmptyTerm is 26 bytes long and its missing term is reported at
// the end, byte 26. C_Initialize is a real function but not a site, and CKR_OK a real code but not
// a fault, so both are refused as well.
INSTANTIATE_TEST_SUITE_P(
    Faults, Refused,
    ::testing::Values(RefusedCase{"UnknownSite", "C_Frobnicate=rv(CKR_DEVICE_ERROR)", "byte 0"},
                      RefusedCase{"NotASite", "C_Initialize=rv(CKR_DEVICE_ERROR)", "byte 0"},
                      RefusedCase{"UnknownCode", "*=rv(CKR_NO_SUCH_THING)", "byte 5"},
                      RefusedCase{"Ok", "*=rv(CKR_OK)", "byte 5"},
                      RefusedCase{"HugeNumber", "*=@99999999999 remove", "byte 3"},
                      RefusedCase{"EmptyTerm", "*=rv(CKR_DEVICE_ERROR) -> ", "byte 26"},
                      RefusedCase{"Garbage", "\x01\xff", "byte 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused schedule leaves the one before it running.
TEST_F(FaultsModule, RefusalKeepsTheScheduleBefore)
{
    const char* once = "C_GetInfo=@2 rv(CKR_DEVICE_ERROR)";
    CK_INFO info = {};
    ASSERT_RV(CKR_OK, initializeWith(f, once));
    // Call 1, which @2 leaves alone; it serves only to move the count on.
    EXPECT_RV(CKR_OK, f->C_GetInfo(&info));
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    ::testing::internal::CaptureStderr();
    EXPECT_RV(CKR_FUNCTION_FAILED, initializeWith(f, "nonsense"));
    (void)::testing::internal::GetCapturedStderr();
    // The text equals the last accepted one, so the count continues. Had the refused text taken
    // its place, this would be a new run and the next C_GetInfo would be call 1, answering CKR_OK.
    ASSERT_RV(CKR_OK, initializeWith(f, once));
    EXPECT_RV(CKR_DEVICE_ERROR, f->C_GetInfo(&info)) << "the run went on: this is call 2";
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}
