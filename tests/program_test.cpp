// SPDX-License-Identifier: MIT
// The velmorvault program as a user meets it: `velmorvault schedule` reads a
// schedule back in words with the library's own reader, refuses as the
// library does with the byte offset, and answers bad usage with status 2.
#include "program.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vv;

namespace {

// One command line and the whole of the program's answer to it. In the rows below, status 0 goes
// with a schedule that was read, 1 with one that was refused and 2 with bad usage.
struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* out;  // the whole of standard output
    // Searched for as a substring, so a row can name the telling words and leave out the usage
    // text around them.
    const char* err;  // a part of standard error
};

class Schedule : public ::testing::TestWithParam<Case> {};

TEST_P(Schedule, ReadsBackRefusesOrSaysHowToUseIt)
{
    const Case& c = GetParam();
    // Made for this row alone and destroyed after the checks, so the directory handed to the
    // program outlives its run.
    ProgramDir dir;
    const Ran r = run(c.args, {}, dir.dir);
    EXPECT_EQ(c.status, r.status) << r.err;
    // Compared whole, so a missing line end or an extra line fails the row.
    EXPECT_EQ(c.out, r.out);
    EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
}

// The offsets count bytes of the schedule text from 0: in "C_Login=@0 remove" the name takes 0 to
// 6, = is 7 and @ is 8, so the refused 0 is byte 9.
const Case cases[] = {
    {"OneCall", {"schedule", "C_GetAttributeValue=@9 rv(CKR_DEVICE_ERROR)"}, 0,
     "C_GetAttributeValue: 1 term\n"
     "  term 1: call 9: answers CKR_DEVICE_ERROR and does nothing\n",
     ""},
    {"ChainOfAnyWithSeed", {"schedule", "seed=7 ; *=@3-5 50% 2* sleep(10) -> @4+ restart"}, 0,
     "seed 7: the random draws of P% terms start from it\n"
     "* (every call of every site): 2 terms, the first that fires is the fault\n"
     "  term 1: calls 3 to 5 of all calls counted together, each with a chance of 50%, at most 2 times: waits 10 "
     "ms, then runs as usual\n"
     "  term 2: call 4 of all calls counted together and every one after: closes every session, logs out and "
     "answers CKR_DEVICE_ERROR\n",
     ""},
    {"AbsentAndHexCode", {"schedule", "absent;C_Login=1* rv(0x80000123)->short"}, 0,
     "absent: the token is out of its slot from C_Initialize until an insert\n"
     "C_Login: 2 terms, the first that fires is the fault\n"
     "  term 1: every call of the site, at most 1 time: answers 0x80000123 and does nothing\n"
     "  term 2: every call of the site: answers CKR_BUFFER_TOO_SMALL where it is given a buffer that would fit "
     "(else runs as usual)\n",
     ""},
    {"Empty", {"schedule", "  "}, 0, "an empty schedule: no call is failed\n", ""},
    {"RefusedWithOffset", {"schedule", "C_Login=@0 remove"}, 1, "",
     "velmorvault: VELMORVAULT_FAULTS is refused at byte 9: expected a number from 1 to 4294967295\n"},
    {"NotASite", {"schedule", "C_Initialize=remove"}, 1, "", "VELMORVAULT_FAULTS is refused at byte 0: expected"},
    {"NoText", {"schedule"}, 2, "", "TEXT is required"},
    {"TwoTexts", {"schedule", "C_Login=remove", "C_Logout=remove"}, 2, "", "argument was not expected: C_Logout=remove"},
    {"NoSubcommand", {}, 2, "", "A subcommand is required"},
    {"UnknownSubcommand", {"frobnicate"}, 2, "", "A subcommand is required"},
};

// GoogleTest builds the test's name from this, so the names must be unique and hold no blanks or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Program, Schedule, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
