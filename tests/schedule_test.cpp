// SPDX-License-Identifier: MIT
// The fault schedule on its own: what a text means, why one is refused, which
// calls its terms fire on, and the trace text of a decided call.
#include "velmorvault/schedule.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

// A schedule record is a few kilobytes: one, static, for every test.
Schedule schedule;

// Capitals and no leading zeros, so 0XfF in a text comes back as 0xFF. The expected strings below
// rely on this form.
std::string hex(std::uint32_t value)
{
    // The longest result is 0x and eight digits, 11 bytes with the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

// Writes an action as a schedule would spell it. Only rv and sleep carry a value; for the others
// it is ignored, so a stray value there would not show.
std::string actionText(Action action, std::uint32_t value)
{
    switch (action) {
    case Action::rv:
        return "rv(" + hex(value) + ")";
    case Action::sleep:
        return "sleep(" + std::to_string(value) + ")";
    case Action::remove:
        return "remove";
    case Action::insert:
        return "insert";
    case Action::restart:
        return "restart";
    case Action::logout:
        return "logout";
    case Action::shortbuffer:
        return "short";
    }
    // Reached only by a value that is none of the enumerators. The switch has no default, which
    // lets a compiler that checks switches point out an action added without its text.
    return "?";
}

// A read schedule written out again in one canonical form: seed, absent, then
// the sites in function-list order, every selector in full, codes in hex.
std::string meaning(const Schedule& s)
{
    std::string out;
    // Puts the semicolon before each item but the first, so the result has none at its end.
    const auto add = [&out](const std::string& item) { out += (out.empty() ? "" : ";") + item; };
    // Seed 0 is the same as no seed, so it is left out: "seed=0" comes back as an empty text.
    if (s.seed != 0)
        add("seed=" + std::to_string(s.seed));
    if (s.absent)
        add("absent");
    for (std::size_t i = 0; i < nsites; ++i) {
        // A site with no terms had no item in the text.
        if (s.nterms[i] == 0)
            continue;
        std::string item = std::string(siteName(static_cast<Site>(i))) + "=";
        for (std::size_t t = 0; t < s.nterms[i]; ++t) {
            // The terms of all sites lie in one array; a site owns the nterms[i] entries that
            // begin at first[i].
            const Term& term = s.terms[s.first[i] + t];
            std::string text;
            // The order of these cases matters. A term open to the end prints @N+, one call prints
            // @N, a closed range @N-M, and 1 to lastcall prints nothing, being every call. As
            // @4294967295 has to come back without a plus, lastcall must be a different value from
            // 4294967295.
            if (term.to == lastcall && term.from != 1)
                text += "@" + std::to_string(term.from) + "+ ";
            else if (term.from == term.to)
                text += "@" + std::to_string(term.from) + " ";
            else if (term.to != lastcall)
                text += "@" + std::to_string(term.from) + "-" + std::to_string(term.to) + " ";
            // nopercent is a mark of its own: 0% and 100% are real settings and are written back.
            if (term.percent != nopercent)
                text += std::to_string(term.percent) + "% ";
            // 0 stands for no limit. It cannot clash with a written count, because the reader
            // refuses 0*.
            if (term.limit != 0)
                text += std::to_string(term.limit) + "* ";
            item += (t == 0 ? "" : "->") + text + actionText(term.action, term.value);
        }
        add(item);
    }
    return out;
}

// ---- accepted texts ----------------------------------------------------------

struct Accepted {
    const char* name;
    const char* text;
    const char* meaning;
    // True in the rows that hold a remove or an absent; an insert alone, as in PercentBounds,
    // leaves it false.
    bool removable;
};

class Reading : public ::testing::TestWithParam<Accepted> {};

TEST_P(Reading, MeansWhatItSays)
{
    // Filled in by a refusal; cleared here so that the failure message below has defined values to
    // print.
    ScheduleRefusal why{};
    ASSERT_TRUE(readSchedule(schedule, GetParam().text, why))
        << "refused at " << why.position << ": expected " << why.expected;
    // Comparing the rewritten form checks the fields of the record and not only that the text was
    // accepted.
    EXPECT_EQ(meaning(schedule), GetParam().meaning);
    EXPECT_EQ(schedule.removable, GetParam().removable);
}

// Some rows pin down how loosely a text may be written: 007-0010 is decimal and means 7 to 10,
// blanks may stand around items, = and the arrow, and @2+50%3*remove needs none between its parts.
INSTANTIATE_TEST_SUITE_P(
    Schedule, Reading,
    ::testing::Values(
        Accepted{"Empty", "", "", false},
        Accepted{"OnlyBlanks", " \t ", "", false},
        Accepted{"OneCall", "C_DigestUpdate=@3 rv(CKR_DEVICE_ERROR)", "C_DigestUpdate=@3 rv(0x30)", false},
        Accepted{"Range", "C_Login=@2-4 logout", "C_Login=@2-4 logout", false},
        Accepted{"FromOn", "C_Login=@5+ restart", "C_Login=@5+ restart", false},
        Accepted{"EveryCall", "*=sleep(50)", "*=sleep(50)", false},
        Accepted{"PercentAndCount", "C_Sign=@2+ 25% 3* rv(0x80000001)", "C_Sign=@2+ 25% 3* rv(0x80000001)",
                 false},
        Accepted{"PartsWithoutBlanks", "C_Login=@2+50%3*remove", "C_Login=@2+ 50% 3* remove", true},
        Accepted{"PercentBounds", "C_Login=0% insert->100% short", "C_Login=0% insert->100% short", false},
        Accepted{"HexCodeAnyCase", "C_Login=rv(0XfF)", "C_Login=rv(0xFF)", false},
        Accepted{"VendorCode", "C_Login=rv(CKR_VENDOR_DEFINED)", "C_Login=rv(0x80000000)", false},
        Accepted{"SleepBounds", "C_Login=sleep(1)->sleep(60000)", "C_Login=sleep(1)->sleep(60000)", false},
        Accepted{"LargestNumbers", "seed=4294967295;C_Login=@4294967295 4294967295* remove",
                 "seed=4294967295;C_Login=@4294967295 4294967295* remove", true},
        Accepted{"LeadingZeros", "C_Login=@007-0010 remove", "C_Login=@7-10 remove", true},
        Accepted{"SeedZero", "seed=0", "", false},
        Accepted{"Absent", "absent;*=@5 insert", "absent;*=@5 insert", true},
        Accepted{"Chain", "C_Login=1* rv(CKR_PIN_INCORRECT)->1* rv(CKR_PIN_LOCKED)->logout",
                 "C_Login=1* rv(0xA0)->1* rv(0xA4)->logout", false},
        Accepted{"SitesInAnyOrder", "*=@10 remove->@20 insert;C_Logout=short;C_GetInfo=restart",
                 "C_GetInfo=restart;C_Logout=short;*=@10 remove->@20 insert", true},
        Accepted{"BlanksAround", " seed = 7 ;\tC_Login = @1 50% 2* rv(CKR_DEVICE_ERROR) -> remove ; absent ",
                 "seed=7;absent;C_Login=@1 50% 2* rv(0x30)->remove", true},
        Accepted{"FirstAndLastSites", "C_GetInfo=remove;C_WaitForSlotEvent=insert",
                 "C_GetInfo=remove;C_WaitForSlotEvent=insert", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Schedule, UnsetReadsAsEmpty)
{
    ScheduleRefusal why{};
    ASSERT_TRUE(readSchedule(schedule, nullptr, why));
    EXPECT_EQ(meaning(schedule), "");
    // The text form alone would not show terms that no site owns, so the total is checked as well.
    EXPECT_EQ(schedule.total, 0U);
}

// ---- refused texts -----------------------------------------------------------

struct Refused {
    const char* name;
    const char* text;
    // The offset in bytes from 0 of the place where reading could not go on.
    std::uint32_t position;
    const char* expected;
};

class Refusal : public ::testing::TestWithParam<Refused> {};

// A refusal leaves nothing behind: no term, and no text that a later reading
// of the same text could be taken to match.
TEST_P(Refusal, NamesThePositionAndWhatWasExpected)
{
    ScheduleRefusal why{};
    // Fills the shared record first, so that there are terms, a removable flag and a kept text
    // that the refusal has to clear.
    ASSERT_TRUE(readSchedule(schedule, "C_Login=remove", why));
    ASSERT_FALSE(readSchedule(schedule, GetParam().text, why)) << meaning(schedule);
    EXPECT_EQ(why.position, GetParam().position);
    EXPECT_STREQ(why.expected, GetParam().expected);
    EXPECT_EQ(schedule.total, 0U);
    EXPECT_FALSE(schedule.removable);
    // Neither the refused text nor the one read before it may match; a match would let a caller
    // take the emptied record for that text already read.
    EXPECT_FALSE(scheduleTextIs(schedule, GetParam().text));
    EXPECT_FALSE(scheduleTextIs(schedule, "C_Login=remove"));
}

// These wordings are compared whole, so a change to a message in the reader has to be made here
// too. The name says which part of the text the reader was looking for.
constexpr const char* item = "an item: seed=N, absent or SITE=term";
constexpr const char* sitename = "a C_ function name, *, seed or absent";
constexpr const char* counted = "a function that is counted (not C_Initialize, C_Finalize or C_GetFunctionList)";
constexpr const char* number = "a number from 1 to 4294967295";
// Apart from number because a seed may be 0, while calls and counts start at 1.
constexpr const char* seednumber = "a number from 0 to 4294967295";
constexpr const char* action = "an action: rv, sleep, remove, insert, restart, logout or short";
constexpr const char* code = "a CKR_ name of the PKCS #11 header, or 0x and a hex code";
// Given for the name CKR_OK as well as for a hex zero such as 0x00000000: an rv must be a failure.
constexpr const char* notok = "a code other than CKR_OK";
constexpr const char* hexcode = "a hex code from 0x1 to 0xFFFFFFFF";
constexpr const char* ms = "milliseconds from 1 to 60000";
constexpr const char* afterterm = "->, ; or the end";

// The offset is that of the offending part and not of its item. In SiteTwice "C_Login=remove;"
// takes 15 bytes and "C_Logout=insert;" 16, so the second C_Login stands at 31; in RangeBackwards
// the 3 of "C_Login=@5-3" is byte 11. A number that is too large is reported where its digits
// begin.
INSTANTIATE_TEST_SUITE_P(
    Schedule, Refusal,
    ::testing::Values(
        Refused{"UnknownSite", "C_Frobnicate=remove", 0, sitename},
        Refused{"SiteInLowerCase", "c_login=remove", 0, sitename},
        Refused{"InitializeIsNoSite", "C_Initialize=remove", 0, counted},
        Refused{"FinalizeIsNoSite", "C_Login=remove;C_Finalize=remove", 15, counted},
        Refused{"FunctionListIsNoSite", "C_GetFunctionList=remove", 0, counted},
        Refused{"NoSite", "=remove", 0, item},
        Refused{"NoEquals", "C_Login remove", 8, "="},
        Refused{"EmptyTerm", "C_Login=", 8, action},
        Refused{"EmptyFirstTerm", "C_Login=->remove", 8, action},
        Refused{"EmptyLastTerm", "C_Login=remove -> ", 18, action},
        Refused{"HalfAnArrow", "C_Login=remove-insert", 15, ">"},
        Refused{"EmptyItem", "C_Login=remove;;C_Logout=remove", 15, item},
        Refused{"TrailingSemicolon", "C_Login=remove; ", 16, item},
        Refused{"OnlySemicolon", ";", 0, item},
        Refused{"UnknownAction", "C_Login=explode", 8, action},
        Refused{"ActionWithTail", "C_Login=removex", 8, action},
        Refused{"TrailingGarbage", "C_Login=remove x", 15, afterterm},
        Refused{"ArgumentsForRemove", "C_Login=remove()", 14, afterterm},
        Refused{"GarbageAfterSeed", "seed=1 x", 7, "; or the end"},
        Refused{"ArrowAfterAbsent", "absent->insert", 6, "; or the end"},
        Refused{"NotPrintable", "C_Login=\xff", 8, action},
        Refused{"SeedWithoutNumber", "seed=", 5, seednumber},
        Refused{"SeedWithoutEquals", "seed 5", 5, "="},
        Refused{"SeedTooLarge", "seed=4294967296", 5, seednumber},
        Refused{"SeedHuge", "seed=123456789012345678901234567890", 5, seednumber},
        Refused{"TwoSeeds", "seed=1;seed=1", 7, "one seed at most"},
        Refused{"TwoAbsents", "absent; absent", 8, "one absent at most"},
        Refused{"SiteTwice", "C_Login=remove;C_Logout=insert;C_Login=insert", 31, "a site that has no item yet"},
        Refused{"StarTwice", "*=remove;*=insert", 9, "a site that has no item yet"},
        Refused{"CallZero", "C_Login=@0 remove", 9, number},
        Refused{"CallTooLarge", "C_Login=@4294967296 remove", 9, number},
        Refused{"CallHuge", "C_Login=@99999999999999999999999999 remove", 9, number},
        Refused{"BlankAfterAt", "C_Login=@ 3 remove", 9, number},
        Refused{"RangeBackwards", "C_Login=@5-3 remove", 11, "a number from N to 4294967295 (N the first call)"},
        Refused{"RangeWithoutEnd", "C_Login=@5- remove", 11, "a number from N to 4294967295 (N the first call)"},
        Refused{"PercentTooLarge", "C_Login=101% remove", 8, "a percentage from 0 to 100"},
        Refused{"CountZero", "C_Login=0* remove", 8, number},
        Refused{"BareNumber", "C_Login=5 remove", 9, "% or * after the number"},
        Refused{"PercentAfterCount", "C_Login=2* 50% remove", 11, action},
        Refused{"TwoPercents", "C_Login=50% 60% remove", 14, "* after the number"},
        Refused{"SelectorAfterPercent", "C_Login=50% @3 remove", 12, action},
        Refused{"RvOk", "C_Login=rv(CKR_OK)", 11, notok},
        Refused{"RvZero", "C_Login=rv(0x00000000)", 11, notok},
        Refused{"RvHexTooLarge", "C_Login=rv(0x100000000)", 11, hexcode},
        Refused{"RvHexWithoutDigits", "C_Login=rv(0x)", 11, hexcode},
        Refused{"RvDecimal", "C_Login=rv(48)", 11, code},
        Refused{"RvUnknownName", "C_Login=rv(CKR_TOO_MANY_COFFEES)", 11, code},
        Refused{"RvNamePrefix", "C_Login=rv(CKR_DEVICE)", 11, code},
        Refused{"RvNameInLowerCase", "C_Login=rv(ckr_device_error)", 11, code},
        Refused{"RvBlankInside", "C_Login=rv( CKR_DEVICE_ERROR)", 11, code},
        Refused{"RvUnclosed", "C_Login=rv(CKR_DEVICE_ERROR", 27, ")"},
        Refused{"RvWithoutParentheses", "C_Login=rv CKR_DEVICE_ERROR", 10, "("},
        Refused{"SleepZero", "C_Login=sleep(0)", 14, ms},
        Refused{"SleepTooLong", "C_Login=sleep(60001)", 14, ms},
        Refused{"SleepHuge", "C_Login=sleep(99999999999999999999)", 14, ms},
        Refused{"SleepEmpty", "C_Login=sleep()", 14, ms}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- limits ------------------------------------------------------------------

std::string chain(const char* site, std::size_t terms)
{
    // The first term is already written here, which is why the loop starts at 1. The result has at
    // least one term, even for 0.
    std::string text = std::string(site) + "=remove";
    for (std::size_t i = 1; i < terms; ++i)
        text += "->remove";
    return text;
}

TEST(Schedule, TextUpToTheLimitIsRead)
{
    ScheduleRefusal why{};
    std::string text = "C_Login=remove";
    // Blanks fill the text up to exactly maxtext bytes without changing what it means.
    text.resize(maxtext, ' ');
    EXPECT_TRUE(readSchedule(schedule, text.c_str(), why));
    // The whole text must have been kept at the limit, not a shortened copy.
    EXPECT_TRUE(scheduleTextIs(schedule, text.c_str()));

    text += ' ';
    ASSERT_FALSE(readSchedule(schedule, text.c_str(), why));
    // The first byte too many is at offset maxtext, since the offsets start at 0.
    EXPECT_EQ(why.position, maxtext);
    EXPECT_STREQ(why.expected, "at most 1024 bytes");

    // A run of x is no site name and would be refused at byte 0 on its content. Position maxtext
    // shows that the length is judged first.
    const std::string huge(1 << 20, 'x');
    ASSERT_FALSE(readSchedule(schedule, huge.c_str(), why));
    EXPECT_EQ(why.position, maxtext);
}

TEST(Schedule, TermsUpToTheLimitAreRead)
{
    ScheduleRefusal why{};
    // Half the terms on each of two sites, so the limit is shown to count the schedule as a whole
    // and not each site.
    const std::string full = chain("C_Login", maxterms / 2) + ";" + chain("C_Logout", maxterms / 2);
    ASSERT_TRUE(readSchedule(schedule, full.c_str(), why)) << why.position << ": " << why.expected;
    EXPECT_EQ(schedule.total, maxterms);

    ASSERT_FALSE(readSchedule(schedule, (full + ";*=insert").c_str(), why));
    // Past the full text come ; and * and =, so the term that is one too many starts 3 bytes
    // further on.
    EXPECT_EQ(why.position, full.size() + 3);
    EXPECT_STREQ(why.expected, "at most 64 terms in all");

    // Now with a single site. The extra term follows the arrow, 2 bytes after the end of a chain
    // of maxterms.
    ASSERT_FALSE(readSchedule(schedule, chain("C_Login", maxterms + 1).c_str(), why));
    EXPECT_EQ(why.position, chain("C_Login", maxterms).size() + 2);
}

// ---- the codes ---------------------------------------------------------------

constexpr const char* headernames[] = {
#include "code-names.inc"
};

TEST(Schedule, CodesAreEveryCkrNameOfTheHeader)
{
    // Sets, so the order of the two lists does not matter and a difference in either direction
    // fails.
    std::set<std::string> header(std::begin(headernames), std::end(headernames));
    std::set<std::string> table;
    std::set<std::uint32_t> values;
    for (const CodeName& code : codeNames()) {
        table.insert(code.name);
        values.insert(code.value);
    }
    EXPECT_EQ(table, header);
    // Each value must belong to one name only, or the trace could not turn a code back into the
    // name that was written.
    EXPECT_EQ(values.size(), table.size()) << "two names with one value";
}

// Each name reads as its value and is written back by name in the trace.
TEST(Schedule, EveryCodeButOkIsReadAndTracedByName)
{
    for (const CodeName& code : codeNames()) {
        // CKR_OK is 0, which the reader refuses as an rv.
        if (code.value == 0)
            continue;
        ScheduleRefusal why{};
        const std::string text = std::string("C_Login=rv(") + code.name + ")";
        ASSERT_TRUE(readSchedule(schedule, text.c_str(), why)) << text;
        // The text has one term, so it is the first in the shared array.
        EXPECT_EQ(schedule.terms[0].value, code.value) << code.name;
        // Counted before it is decided, as decideCall works with the count that is already there;
        // this makes it call 1.
        countCall(schedule, Site::C_Login);
        Fault fault{};
        ASSERT_TRUE(decideCall(schedule, Site::C_Login, false, fault));
        char line[faultlinesize];
        describeFault(fault, line);
        EXPECT_EQ(std::string(line), std::string("C_Login() call 1: rv(") + code.name + ")");
    }
}

// ---- the kept text -----------------------------------------------------------

TEST(Schedule, KeepsTheTextItWasReadFrom)
{
    Schedule fresh{};
    // Zeroed is not the same as read from an unset text. If the two matched, the first reading
    // could be skipped.
    EXPECT_FALSE(scheduleTextIs(fresh, nullptr)) << "a record never read must be read";

    ScheduleRefusal why{};
    ASSERT_TRUE(readSchedule(schedule, "C_Login=remove", why));
    EXPECT_TRUE(scheduleTextIs(schedule, "C_Login=remove"));
    // One byte short, one blank too many, another action: the comparison is on the bytes and not
    // on the meaning.
    EXPECT_FALSE(scheduleTextIs(schedule, "C_Login=remov"));
    EXPECT_FALSE(scheduleTextIs(schedule, "C_Login=remove "));
    EXPECT_FALSE(scheduleTextIs(schedule, "C_Login=insert"));
    EXPECT_FALSE(scheduleTextIs(schedule, nullptr));

    ASSERT_TRUE(readSchedule(schedule, nullptr, why));
    EXPECT_TRUE(scheduleTextIs(schedule, nullptr));
    EXPECT_TRUE(scheduleTextIs(schedule, "")) << "unset and empty are the same setting";
    // A blank also reads as an empty schedule, yet it is a different text.
    EXPECT_FALSE(scheduleTextIs(schedule, " "));
}

// ---- decisions ---------------------------------------------------------------

// Counts and decides `calls` calls of `site`; the fired ones as "N:action".
std::string run(Site site, int calls, bool shortable = false)
{
    // The counts live in the schedule and are not reset here, so a second run() on the same site
    // goes on with the next call number.
    std::string out;
    for (int i = 0; i < calls; ++i) {
        // The order is fixed: count, then decide. The other way round, the numbers written out
        // would lag by one.
        countCall(schedule, site);
        // A new record for each call, so nothing of an earlier decision can appear in the text.
        Fault fault{};
        if (decideCall(schedule, site, shortable, fault))
            out += (out.empty() ? "" : " ") + std::to_string(fault.call) + ":" +
                   actionText(fault.action, fault.value);
    }
    return out;
}

// Reads a text that must be valid and starts the counts afresh. ASSERT_TRUE leaves only this
// function, so after a refusal the test itself goes on, with the failure noted.
void read(const char* text)
{
    ScheduleRefusal why{};
    ASSERT_TRUE(readSchedule(schedule, text, why)) << text << ": " << why.position << ": " << why.expected;
}

struct Sequence {
    const char* name;
    const char* chain;  // of C_DigestUpdate
    // Passed to decideCall with each call: whether a short could take effect on it. Without it a
    // short term does not fire.
    bool shortable;
    const char* fired;  // over eight calls
};

// Sets out in full which calls a chain fires on, so that a call fired too often fails as well as
// one left out.
class Decision : public ::testing::TestWithParam<Sequence> {};

TEST_P(Decision, FiresOnTheCallsItSelects)
{
    read((std::string("C_DigestUpdate=") + GetParam().chain).c_str());
    EXPECT_EQ(run(Site::C_DigestUpdate, 8, GetParam().shortable), GetParam().fired);
}

// SpentTermPassesOn shows the chain at work. Call 1 uses up the first 1*, call 2 falls to the
// second term and uses that up, call 3 finds only @4 left and runs as usual, call 4 logs out. In
// FirstFiringTermWins both terms match call 2 and the earlier one takes it.
INSTANTIATE_TEST_SUITE_P(
    Schedule, Decision,
    ::testing::Values(
        Sequence{"OneCall", "@3 rv(CKR_DEVICE_ERROR)", false, "3:rv(0x30)"},
        Sequence{"Range", "@2-4 remove", false, "2:remove 3:remove 4:remove"},
        Sequence{"FromOn", "@6+ logout", false, "6:logout 7:logout 8:logout"},
        Sequence{"EveryCall", "insert", false,
                 "1:insert 2:insert 3:insert 4:insert 5:insert 6:insert 7:insert 8:insert"},
        Sequence{"CallBeyondTheRun", "@9 remove", false, ""},
        Sequence{"CountLimits", "2* restart", false, "1:restart 2:restart"},
        Sequence{"CountWithSelector", "@4+ 2* restart", false, "4:restart 5:restart"},
        Sequence{"CountLargerThanRange", "@2-3 5* restart", false, "2:restart 3:restart"},
        Sequence{"FirstFiringTermWins", "@2 rv(CKR_DEVICE_ERROR)->@2-3 remove", false, "2:rv(0x30) 3:remove"},
        Sequence{"SpentTermPassesOn", "1* rv(CKR_PIN_INCORRECT)->1* rv(CKR_PIN_LOCKED)->@4 logout", false,
                 "1:rv(0xA0) 2:rv(0xA4) 4:logout"},
        Sequence{"RemovedThenInserted", "@2 remove->@5 insert", false, "2:remove 5:insert"},
        Sequence{"SleepCarriesItsTime", "@1 sleep(50)", false, "1:sleep(50)"},
        Sequence{"ShortWhenShortable", "@2-3 short", true, "2:short 3:short"},
        Sequence{"ShortNeverOtherwise", "@2-3 short", false, ""},
        Sequence{"ShortPassesOnWhenNotShortable", "@2 short->@2-3 rv(CKR_GENERAL_ERROR)", false,
                 "2:rv(0x5) 3:rv(0x5)"},
        Sequence{"PercentZeroNever", "0% remove", false, ""},
        Sequence{"PercentHundredAlways", "@7+ 100% remove", false, "7:remove 8:remove"}),
    [](const auto& info) { return std::string(info.param.name); });

class Decisions : public ::testing::Test {
protected:
    // Holds the decision of the latest call() that fired, for the checks that follow it.
    Fault fault{};

    bool call(Site site, bool shortable = false)
    {
        countCall(schedule, site);
        return decideCall(schedule, site, shortable, fault);
    }
};

using ScheduleDecisions = Decisions;

// "*" counts every call of every site, and is tried only when the site's own
// item does not fire.
TEST_F(ScheduleDecisions, SiteComesBeforeStarWhichCountsAllCalls)
{
    // C_Login's own term waits for its second call; "*" may fire twice, from the second call of
    // all onwards.
    read("C_Login=@2 rv(CKR_PIN_LOCKED);*=@2+ 2* remove");
    EXPECT_FALSE(call(Site::C_GetInfo));  // C_GetInfo 1, all 1
    ASSERT_TRUE(call(Site::C_Login));     // C_Login 1, all 2
    EXPECT_EQ(fault.action, Action::remove);
    // any tells that the term came from "*"; site still names the function that was called, and
    // both counts are given.
    EXPECT_TRUE(fault.any);
    EXPECT_EQ(fault.site, Site::C_Login);
    EXPECT_EQ(fault.call, 1U);
    EXPECT_EQ(fault.anycall, 2U);

    // Only one term fires on a call. As the site's own did, "*" keeps its second firing for the
    // next call.
    ASSERT_TRUE(call(Site::C_Login));  // C_Login 2, all 3: the site's own term
    EXPECT_EQ(fault.action, Action::rv);
    EXPECT_EQ(fault.value, 0xA4U);
    EXPECT_FALSE(fault.any);
    EXPECT_EQ(fault.call, 2U);

    ASSERT_TRUE(call(Site::C_GetInfo));  // all 4: the second and last firing of "*"
    EXPECT_TRUE(fault.any);
    EXPECT_EQ(fault.anycall, 4U);
    // Call 5 of all matches @2+, but "*" has spent its two firings on calls 2 and 4, and C_Logout
    // has no item of its own.
    EXPECT_FALSE(call(Site::C_Logout));
}

// A call refused before the decision is counted all the same, so a selector
// names the same call whatever the calls before it answered.
TEST_F(ScheduleDecisions, CallsThatAreNotDecidedStillCount)
{
    read("C_Login=@2 remove;*=@4 logout");
    countCall(schedule, Site::C_Login);    // C_Login 1, all 1: refused by its guard
    countCall(schedule, Site::C_GetInfo);  // all 2: refused
    // The selector is @2, so this fires only if the first C_Login was counted without a decision.
    ASSERT_TRUE(call(Site::C_Login));      // C_Login 2, all 3
    EXPECT_EQ(fault.action, Action::remove);
    // The fourth call of all, two of which were only counted and one of which was taken by
    // C_Login's own term.
    ASSERT_TRUE(call(Site::C_Logout));     // all 4
    EXPECT_EQ(fault.action, Action::logout);
    EXPECT_TRUE(fault.any);
}

// A short that could not fire has not fired: its one firing is still to come.
TEST_F(ScheduleDecisions, ShortThatCannotFireKeepsItsCount)
{
    read("C_GetAttributeValue=1* short->remove");
    // The short is first in the chain but cannot take effect here, so the call passes on to remove
    // and the 1* stays unspent.
    ASSERT_TRUE(call(Site::C_GetAttributeValue, false));
    EXPECT_EQ(fault.action, Action::remove);
    ASSERT_TRUE(call(Site::C_GetAttributeValue, true));
    EXPECT_EQ(fault.action, Action::shortbuffer);
    // The one short has now been given, so even a call that could be shortened falls to remove.
    ASSERT_TRUE(call(Site::C_GetAttributeValue, true));
    EXPECT_EQ(fault.action, Action::remove);
}

TEST_F(ScheduleDecisions, EntryPointsThatAreNoSitesCountNowhere)
{
    read("*=@2 remove");
    // None of these may move the count of "*". Site::any is among them: it holds the item of "*"
    // but is no function that is called.
    for (const Site site : {Site::C_Initialize, Site::C_Finalize, Site::C_GetFunctionList, Site::any}) {
        countCall(schedule, site);
        EXPECT_FALSE(decideCall(schedule, site, true, fault));
    }
    // Call 1 of all, then call 2. Had one of the four been counted, the first of these would fire;
    // had more been, the second would not.
    EXPECT_FALSE(call(Site::C_GetInfo));
    EXPECT_TRUE(call(Site::C_GetInfo));
}

// Reading, the same text included, starts the counts and the firings again.
TEST_F(ScheduleDecisions, ReadingAgainStartsAgain)
{
    read("C_Login=@2 1* remove");
    EXPECT_EQ(run(Site::C_Login, 3), "2:remove");
    // The calls are now 4 to 6 and the single firing is spent, so @2 cannot match again.
    EXPECT_EQ(run(Site::C_Login, 3), "");
    read("C_Login=@2 1* remove");
    EXPECT_EQ(run(Site::C_Login, 3), "2:remove");
}

// ---- the generator -----------------------------------------------------------

// SplitMix64's published output for the state 0.
TEST(ScheduleGenerator, IsSplitMix64)
{
    // The state is passed by reference and moved on by each call, so the three values below are
    // successive outputs and their order matters.
    std::uint64_t state = 0;
    EXPECT_EQ(splitMix64(state), 0xE220A8397B1DCDAFU);
    EXPECT_EQ(splitMix64(state), 0x6E789E6AA1B965F4U);
    EXPECT_EQ(splitMix64(state), 0x06C45D188009454FU);
}

// The draws of a site's stream as the README tells a user to predict them.
std::vector<bool> draws(std::uint32_t seed, Site site, unsigned percent, std::size_t n)
{
    // The seed fills the upper 32 bits and the site's number the lower ones, so two sites under
    // one seed start from different states. Renumbering the sites would change the draws that a
    // given seed produces.
    std::uint64_t state = std::uint64_t{seed} << 32 | static_cast<std::uint64_t>(site);
    std::vector<bool> out;
    // One value is taken per draw, fired or not. It is reduced to 0 to 99 and compared: 30 fires
    // on 0 to 29, 0 never fires and 100 does so each time.
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(splitMix64(state) % 100 < percent);
    return out;
}

// The call numbers (from 1) on which `pattern` is true, as run() writes them.
std::string firedOn(const std::vector<bool>& pattern, const std::string& action)
{
    std::string out;
    // Entry 0 is call 1. This holds only where each call takes exactly one draw, so it does not
    // suit a chain with several percentages.
    for (std::size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i])
            out += (out.empty() ? "" : " ") + std::to_string(i + 1) + ":" + action;
    return out;
}

TEST(ScheduleGenerator, PercentFollowsTheSitesStream)
{
    read("seed=7;C_DigestUpdate=30% remove");
    // The term has no selector and no count, so it is live on each of the 64 calls and entry i
    // belongs to call i + 1.
    const std::vector<bool> expected = draws(7, Site::C_DigestUpdate, 30, 64);
    const std::string fired = firedOn(expected, "remove");
    EXPECT_EQ(run(Site::C_DigestUpdate, 64), fired);
    // Guards the check above against passing for the wrong reason, with a pattern of no firings;
    // the next line does the same for one that fires on each call.
    EXPECT_NE(fired, "") << "30 % of 64 calls fired none";
    EXPECT_NE(fired, firedOn(std::vector<bool>(64, true), "remove"));

    read("seed=8;C_DigestUpdate=30% remove");
    EXPECT_NE(run(Site::C_DigestUpdate, 64), fired) << "another seed, the same draws";
    read("C_DigestUpdate=30% remove");
    EXPECT_EQ(run(Site::C_DigestUpdate, 64), firedOn(draws(0, Site::C_DigestUpdate, 30, 64), "remove"))
        << "the default seed is 0";
}

// Rules on other sites, and calls to them in between, move no draw of this one.
TEST(ScheduleGenerator, OtherSitesShiftNoDraw)
{
    read("seed=3;C_Digest=50% rv(CKR_DEVICE_ERROR)");
    // The pattern of C_Digest with no other item in the schedule and no other call in between.
    const std::string alone = run(Site::C_Digest, 40);

    read("seed=3;C_DigestUpdate=50% remove;C_Digest=50% rv(CKR_DEVICE_ERROR);C_Login=10% logout");
    std::string interleaved;
    // Three calls to other sites go before each C_Digest, two of them to C_Login. With one stream
    // or one count shared between sites, both the numbers and the pattern would move.
    for (int i = 0; i < 40; ++i) {
        run(Site::C_DigestUpdate, 1);
        run(Site::C_Login, 2);
        // One call at a time, but with the site's own running number, so the pieces join to the
        // same text as one run of 40.
        const std::string one = run(Site::C_Digest, 1);
        if (!one.empty())
            interleaved += (interleaved.empty() ? "" : " ") + one;
    }
    EXPECT_EQ(interleaved, alone);
}

// A term draws only on the calls its selector matches and until its C* is
// spent; a term whose draw failed passes on to the next.
TEST(ScheduleGenerator, DrawsOnlyWhereTheTermIsLive)
{
    // Calls 1 to 3 and those after the third removal: only the second term draws.
    read("seed=5;C_Sign=@4+ 50% 3* remove->50% insert");
    // The 32 calls take one draw each and one more whenever the first term's draw fails. 40 leaves
    // room for eight such failures; another seed or chain needs this number checked again, as the
    // indexing below has no bounds check.
    const std::vector<bool> stream = draws(5, Site::C_Sign, 50, 40);
    std::string expected;
    // next is the first draw not yet used. It is kept apart from the call number because a call
    // can take one draw or two.
    for (std::size_t call = 1, next = 0, removed = 0; call <= 32; ++call) {
        const char* fired = nullptr;
        // The order of the conditions is the rule under test: next++ is reached only when the call
        // is 4 or later and fewer than three removals have been made, so a term that is not live
        // takes no draw.
        if (call >= 4 && removed < 3 && stream[next++]) {
            fired = ":remove";
            // Only a firing counts towards 3*; a failed draw does not. After the third, the first
            // term stops drawing.
            ++removed;
        } else if (stream[next++]) {
            // Taken with the call's second draw if the first term's failed, or with its only one
            // if that term was not live.
            fired = ":insert";
        }
        if (fired != nullptr)
            expected += (expected.empty() ? "" : " ") + std::to_string(call) + fired;
    }
    EXPECT_EQ(run(Site::C_Sign, 32), expected);
}

TEST(ScheduleGenerator, HundredPercentDrawsToo)
{
    read("seed=5;C_Sign=@1 100% logout->50% remove->insert");
    // Entry 0 is the draw that the certain logout takes on call 1. Its result does not matter, but
    // if it were not taken the later calls would be one entry off.
    const std::vector<bool> later = draws(5, Site::C_Sign, 50, 9);
    std::string expected = "1:logout";
    // From call 2 on the first term is not live, so call i + 1 uses entry i for the 50% remove.
    // Where that fails, the insert has no percentage and needs no draw.
    for (std::size_t i = 1; i < later.size(); ++i)
        expected += " " + std::to_string(i + 1) + (later[i] ? ":remove" : ":insert");
    EXPECT_EQ(run(Site::C_Sign, 9), expected);
}

// A short that is not shortable has still drawn: the stream does not depend on the arguments.
TEST(ScheduleGenerator, ShortDrawsWhetherOrNotItFires)
{
    read("seed=2;C_GetAttributeValue=50% short->remove");
    const std::vector<bool> pattern = draws(2, Site::C_GetAttributeValue, 50, 16);
    // Eight calls on which the short cannot take effect. Their result is not looked at; they are
    // there to use up entries 0 to 7.
    run(Site::C_GetAttributeValue, 8, false);
    std::string expected;
    // Calls 9 to 16 must go on at entry 8. Had the first eight taken no draws, call 9 would start
    // at entry 0.
    for (std::size_t i = 8; i < pattern.size(); ++i)
        expected += (i == 8 ? "" : " ") + std::to_string(i + 1) + (pattern[i] ? ":short" : ":remove");
    EXPECT_EQ(run(Site::C_GetAttributeValue, 8, true), expected);
}

// ---- the trace text ----------------------------------------------------------

struct Traced {
    const char* name;
    // In order: action, value, site, whether "*" gave the term, the site's call number, and the
    // number among all calls.
    Fault fault;
    const char* line;
};

class Trace : public ::testing::TestWithParam<Traced> {};

TEST_P(Trace, NamesTheFaultAndTheCall)
{
    // describeFault is given no size, so the buffer must have faultlinesize bytes.
    char line[faultlinesize];
    describeFault(GetParam().fault, line);
    EXPECT_STREQ(line, GetParam().line);
}

// The count of all calls is written only when "*" gave the term: NamedCode has 9 there and shows
// only call 3, while ByStar shows both 1 and 7. LongestLine joins a long function name, a long
// code name and two numbers of 20 digits to 121 characters, so faultlinesize must be at least 122
// with the terminator.
INSTANTIATE_TEST_SUITE_P(
    Schedule, Trace,
    ::testing::Values(
        Traced{"NamedCode", {Action::rv, 0x30, Site::C_DigestUpdate, false, 3, 9},
               "C_DigestUpdate() call 3: rv(CKR_DEVICE_ERROR)"},
        Traced{"CodeWithoutName", {Action::rv, 0x80000001, Site::C_Login, false, 1, 1},
               "C_Login() call 1: rv(0x80000001)"},
        Traced{"ByStar", {Action::sleep, 50, Site::C_Login, true, 1, 7}, "C_Login() call 1, call 7 of *: sleep(50)"},
        Traced{"Remove", {Action::remove, 0, Site::C_GetInfo, false, 10, 10}, "C_GetInfo() call 10: remove"},
        Traced{"Insert", {Action::insert, 0, Site::C_WaitForSlotEvent, false, 2, 2},
               "C_WaitForSlotEvent() call 2: insert"},
        Traced{"Restart", {Action::restart, 0, Site::C_FindObjects, false, 4, 8}, "C_FindObjects() call 4: restart"},
        Traced{"Logout", {Action::logout, 0, Site::C_Digest, false, 5, 6}, "C_Digest() call 5: logout"},
        Traced{"Short", {Action::shortbuffer, 0, Site::C_GetAttributeValue, false, 2, 2},
               "C_GetAttributeValue() call 2: short"},
        Traced{"LongestLine",
               {Action::rv, 0x104, Site::C_DecryptVerifyUpdate, true, UINT64_MAX, UINT64_MAX},
               "C_DecryptVerifyUpdate() call 18446744073709551615, call 18446744073709551615 of *: "
               "rv(CKR_USER_ANOTHER_ALREADY_LOGGED_IN)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
