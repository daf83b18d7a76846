// SPDX-License-Identifier: MIT
// `velmorvault sweep` against a client with planted faults (tests/planted.cpp):
// it finds exactly the planted crash, hang and wrong success, at their call
// sites, and calls the rest handled: the module loaded directly, the front
// in threads and across a fork, and the front served by `p11-kit server` to
// p11-kit's client module (where the server's own calls may absorb a fault). Then its bad
// input: each answers with status 2 and a clear line, and leaves no process.
#include "program.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace vv;

namespace {

// The processes whose command line holds `marker`.
std::vector<std::string> processesWith(const std::string& marker)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may end while it is read: its cmdline then reads as an
        // error (ESRCH), which the stream's buffer throws; it is gone anyway.
        std::string cmdline;
        try {
            std::ifstream in(entry.path() / "cmdline");
            cmdline.assign(std::istreambuf_iterator<char>(in), {});
        } catch (const std::exception&) {
            continue;
        }
        for (char& c : cmdline)
            if (c == '\0')
                c = ' ';
        if (cmdline.find(marker) != std::string::npos)
            found.push_back(name + ": " + cmdline);
    }
    return found;
}

// Those still there a second after the sweep has ended: a process killed just
// before it ended may take a moment to go on a loaded machine, one left
// behind (the commands sleep for hours) stays.
std::vector<std::string> leftovers(const std::string& marker)
{
    std::vector<std::string> found = processesWith(marker);
    for (int i = 0; i < 10 && !found.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        found = processesWith(marker);
    }
    return found;
}

// ---- the planted client --------------------------------------------------------

// The function of the planted client that makes the planted calls, as g++
// names it demangled.
const std::string plantedWork = "(anonymous namespace)::work(unsigned long, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >&)";

struct Planted {
    const char* name;
    const char* library;  // the library the client loads
    const char* mode;     // direct, threads or fork
    bool server;          // through p11-kit server and p11-kit-client.so
};

class SweepPlanted : public ::testing::TestWithParam<Planted> {};

TEST_P(SweepPlanted, FindsThePlantedThreeAndCallsTheRestHandled)
{
    const Planted& p = GetParam();
    ProgramDir scratch;
    const std::string json = (scratch.dir / "result.json").string();
    const std::string marker = "planted-marker-" + std::to_string(getpid());
    std::vector<std::string> args = {"sweep", "--quick", "--timeout", "2", "-j", "4", "--json", json, "--"};
    if (p.server)
        args.insert(args.end(), {"/bin/sh", VELMORVAULT_PLANTED_SERVER_PATH});
    args.insert(args.end(), {VELMORVAULT_PLANTED_PATH, p.library, p.mode, marker});
    const Ran r = run(args, {}, scratch.dir);
    ASSERT_EQ(1, r.status) << r.out << r.err;
    std::ifstream in(json);
    const nlohmann::json result = nlohmann::json::parse(in);
    EXPECT_EQ(1, result["format"]);
    std::set<std::pair<std::string, std::string>> findings;
    std::set<std::string> others;
    for (const auto& run : result["runs"]) {
        const std::string function = run["function"], outcome = run["outcome"];
        if (run["finding"])
            findings.emplace(function, outcome);
        else
            others.insert(outcome);
        // Each reproducer names the one call it failed.
        EXPECT_NE(std::string::npos, std::string(run["reproducer"]).find("VELMORVAULT_FAULTS='" + function + "=@"));
    }
    const std::set<std::pair<std::string, std::string>> planted = {
        {"C_OpenSession", "hang"}, {"C_GetAttributeValue", "crash"}, {"C_DigestUpdate", "wrong success"}};
    EXPECT_EQ(planted, findings) << r.out;
    if (p.server) {
        others.erase("absorbed");
    }
    EXPECT_EQ(std::set<std::string>{"handled"}, others) << r.out;
    // The findings' sites are the client's own, named by the function they
    // are in, or the server's that forwards them.
    std::set<std::string> plantedFunctions;
    for (const auto& [function, outcome] : planted)
        plantedFunctions.insert(function);
    for (const auto& site : result["sites"]) {
        const std::string function = site["function"], caller = site["caller"];
        if (plantedFunctions.contains(function)) {
            EXPECT_EQ(0u, caller.rfind(p.server ? "libp11-kit.so" : "planted+0x", 0)) << caller;
            if (!p.server) {
                EXPECT_EQ(plantedWork, site["name"]);
                EXPECT_EQ(0u, std::string(site["symbol"]).rfind(plantedWork + "+0x", 0)) << site["symbol"];
            }
        }
    }
    EXPECT_EQ(std::vector<std::string>{}, leftovers(marker));
}

INSTANTIATE_TEST_SUITE_P(
    Sweep, SweepPlanted,
    ::testing::Values(Planted{"ModuleDirectly", VELMORVAULT_MODULE_PATH, "direct", false},
                      Planted{"FrontInThreads", VELMORVAULT_FRONT_PATH, "threads", false},
                      Planted{"FrontAcrossAFork", VELMORVAULT_FRONT_PATH, "fork", false},
                      Planted{"FrontThroughP11KitServer", VELMORVAULT_FRONT_PATH, "direct", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Known findings (--expect) are reported but do not fail the sweep; the
// JUnit report has a test case per run, the findings failures unless known.
TEST(SweepReport, KnownFindingsPassAndJUnitHasEachRun)
{
    ProgramDir scratch;
    const std::string known = (scratch.dir / "known").string();
    std::ofstream(known) << "# the planted three\n"
                            "C_GetAttributeValue " + plantedWork + " rv(CKR_DEVICE_ERROR) crash\n"
                            "C_OpenSession * rv(CKR_DEVICE_ERROR) hang\n"
                            "C_DigestUpdate * rv(CKR_DEVICE_ERROR) wrong success\n";
    const std::string all = (scratch.dir / "all.xml").string(), some = (scratch.dir / "some.xml").string();
    const std::vector<std::string> command = {"--", VELMORVAULT_PLANTED_PATH, VELMORVAULT_MODULE_PATH, "direct"};
    std::vector<std::string> unknown = {"sweep", "--quick", "--timeout", "1", "--junit", all};
    unknown.insert(unknown.end(), command.begin(), command.end());
    std::vector<std::string> expected = {"sweep", "--quick", "--timeout", "1", "--junit", some, "--expect", known};
    expected.insert(expected.end(), command.begin(), command.end());
    EXPECT_EQ(1, run(unknown, {}, scratch.dir).status);
    const Ran r = run(expected, {}, scratch.dir);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("expected crash: C_GetAttributeValue call 1 at " + plantedWork + "+0x"))
        << r.out;
    const auto read = [](const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    // 14 runs: 12 sites, the loop of five tried at its first, second and last call.
    EXPECT_NE(std::string::npos, read(all).find("tests=\"14\" failures=\"5\" skipped=\"0\""));
    EXPECT_NE(std::string::npos, read(some).find("tests=\"14\" failures=\"0\" skipped=\"0\""));
    std::string escaped;  // as the XML attribute holds it
    for (char c : plantedWork)
        escaped += c == '&' ? std::string("&amp;") : c == '<' ? std::string("&lt;") : std::string(1, c);
    EXPECT_NE(std::string::npos, read(all).find("name=\"C_GetAttributeValue at " + escaped + " (0x3/size) call 1: "))
        << read(all);
}

// A client without symbols: its callers are named by module+offset, in the
// report, the JSON and the JUnit names alike. With one function's symbol
// kept, that function's calls are named by it and no others: the calls
// after its end are in code no symbol names.
struct Stripped {
    const char* name;
    const char* strip;                      // the command that makes the copy, the copy's path appended
    std::set<std::string> namedByFunction;  // the functions whose sites are named by findToken()
};

class SweepStripped : public ::testing::TestWithParam<Stripped> {};

TEST_P(SweepStripped, FallsBackToModuleAndOffset)
{
    const Stripped& p = GetParam();
    ProgramDir scratch;
    const fs::path copy = scratch.dir / "planted-stripped";
    fs::copy_file(VELMORVAULT_PLANTED_PATH, copy);
    ASSERT_EQ(0, std::system((std::string(p.strip) + " " + copy.string()).c_str()));
    const std::string json = (scratch.dir / "result.json").string(), junit = (scratch.dir / "result.xml").string();
    const Ran r = run({"sweep", "--quick", "--timeout", "1", "--json", json, "--junit", junit, "--", copy.string(),
                       VELMORVAULT_MODULE_PATH, "direct"},
                      {}, scratch.dir);
    ASSERT_EQ(1, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("crash: C_GetAttributeValue call 1 at planted-stripped+0x")) << r.out;
    std::ifstream in(json);
    const nlohmann::json result = nlohmann::json::parse(in);
    ASSERT_FALSE(result["sites"].empty());
    std::set<std::string> named;
    for (const auto& site : result["sites"]) {
        const std::string caller = site["caller"];
        EXPECT_EQ(0u, caller.rfind("planted-stripped+0x", 0)) << caller;
        if (site["name"] == caller) {
            EXPECT_EQ("", site["symbol"]) << caller;
        } else {
            EXPECT_EQ("(anonymous namespace)::findToken()", site["name"]) << caller;
            named.insert(site["function"]);
        }
    }
    EXPECT_EQ(p.namedByFunction, named);
    std::ifstream xml(junit);
    const std::string text((std::istreambuf_iterator<char>(xml)), {});
    EXPECT_NE(std::string::npos, text.find("name=\"C_GetAttributeValue at planted-stripped+0x")) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Sweep, SweepStripped,
    ::testing::Values(Stripped{"NoSymbols", "strip --strip-all", {}},
                      Stripped{"OneFunctionKept", "objcopy --strip-all --keep-symbol=_ZN12_GLOBAL__N_19findTokenEv",
                               {"C_GetSlotList", "C_GetTokenInfo"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --faults listed reaches the runs: each site is tried with the default
// faults and its function's further codes.
TEST(SweepFaults, ListedTriesTheFunctionsCodesAtEachSite)
{
    ProgramDir scratch;
    const std::string json = (scratch.dir / "result.json").string();
    const Ran r = run({"sweep", "--faults", "listed", "--timeout", "1", "-j", "8", "--json", json, "--",
                       VELMORVAULT_PLANTED_PATH, VELMORVAULT_MODULE_PATH, "direct"},
                      {}, scratch.dir);
    ASSERT_EQ(1, r.status) << r.out << r.err;
    std::ifstream in(json);
    const nlohmann::json result = nlohmann::json::parse(in);
    std::map<std::string, std::set<std::string>> tried;
    for (const auto& run : result["runs"])
        tried[run["function"]].insert(run["fault"]);
    for (const char* fault : {"rv(CKR_DEVICE_ERROR)", "remove", "restart", "rv(CKR_SESSION_COUNT)",
                              "rv(CKR_TOKEN_NOT_PRESENT)"})
        EXPECT_TRUE(tried["C_OpenSession"].contains(fault)) << fault;
    for (const char* fault : {"rv(CKR_ATTRIBUTE_SENSITIVE)", "rv(CKR_OBJECT_HANDLE_INVALID)"})
        EXPECT_TRUE(tried["C_GetAttributeValue"].contains(fault)) << fault;
    EXPECT_FALSE(tried["C_DigestUpdate"].contains("rv(CKR_SESSION_COUNT)"));
}

// --check judges a run that exits as the unfaulted one did, in place of the
// output: here a check of the digest finds the ignored C_DigestUpdate
// failures; a check that fails unfaulted stops the sweep.
TEST(SweepCheck, JudgesInsteadOfTheOutput)
{
    ProgramDir scratch;
    const std::string json = (scratch.dir / "result.json").string();
    const Ran found = run({"sweep", "--quick", "--timeout", "1", "--json", json, "--check",
                           "grep -qx 9fcf154815253a662eb622e398b5d9bb7e63aea5 \"$VELMORVAULT_SWEEP_STDOUT\"", "--",
                           VELMORVAULT_PLANTED_PATH, VELMORVAULT_MODULE_PATH, "direct"},
                          {}, scratch.dir);
    EXPECT_EQ(1, found.status) << found.err;
    std::ifstream in(json);
    const nlohmann::json result = nlohmann::json::parse(in);
    std::size_t checked = 0;
    for (const auto& r : result["runs"])
        if (r["function"] == "C_DigestUpdate") {
            EXPECT_EQ("wrong success", r["outcome"]);
            EXPECT_EQ("the check failed: exit status 1", r["what"]);
            ++checked;
        }
    EXPECT_EQ(3u, checked);
    const Ran refused = run({"sweep", "--check", "echo no such digest >&2; exit 4", "--", VELMORVAULT_PLANTED_PATH,
                             VELMORVAULT_MODULE_PATH, "direct"},
                            {}, scratch.dir);
    EXPECT_EQ(2, refused.status);
    EXPECT_NE(std::string::npos,
              refused.err.find("--check fails after the unfaulted run: exit status 4: no such digest"))
        << refused.err;
}

// A command whose later runs no longer make the calls that were recorded
// (here: after the two recordings it prints the digest without loading the
// library) leaves every fault unfired: "not reached", and above a fifth of
// the runs the sweep says it tested too little and exits 2.
TEST(SweepNotReached, TooManyRunsIsStatus2)
{
    ProgramDir scratch;
    const std::string count = (scratch.dir / "count").string();
    const std::string script = "n=$(cat " + count + " 2>/dev/null || echo 0); echo $((n + 1)) > " + count +
                               "; if [ $n -lt 2 ]; then exec " + VELMORVAULT_PLANTED_PATH + " " +
                               VELMORVAULT_MODULE_PATH +
                               " direct; else echo 9fcf154815253a662eb622e398b5d9bb7e63aea5; fi";
    const std::string json = (scratch.dir / "result.json").string();
    const Ran r = run({"sweep", "--quick", "-j", "1", "--json", json, "--", "/bin/sh", "-c", script}, {}, scratch.dir);
    EXPECT_EQ(2, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("14 of 14 runs did not fail the call they meant to")) << r.err;
    std::ifstream in(json);
    const nlohmann::json result = nlohmann::json::parse(in);
    for (const auto& run : result["runs"])
        EXPECT_EQ("not reached", run["outcome"]) << run["function"];
}

// Ctrl-C ends every run, prints what was found so far and exits 130: here
// while the planted hang waits out a long time-out.
TEST(SweepStopped, ReportsWhatWasFoundAndExits130)
{
    ProgramDir scratch;
    const std::string marker = "planted-marker-stop-" + std::to_string(getpid());
    const std::string out = (scratch.dir / "stdout").string();
    const pid_t pid = fork();
    if (pid == 0) {
        freopen(out.c_str(), "w", stdout);
        freopen((scratch.dir / "stderr").string().c_str(), "w", stderr);
        execl(VELMORVAULT_PROGRAM_PATH, VELMORVAULT_PROGRAM_PATH, "sweep", "--quick", "--timeout", "60", "--", VELMORVAULT_PLANTED_PATH,
              VELMORVAULT_MODULE_PATH, "direct", marker.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Once the hang is all that is left running, and well before its time-out.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_EQ(0, kill(pid, SIGINT));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(130, WEXITSTATUS(status));
    std::ifstream in(out);
    const std::string report((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(std::string::npos, report.find("crash: C_GetAttributeValue call 1")) << report;
    EXPECT_EQ(std::string::npos, report.find("hang:")) << report;
    EXPECT_NE(std::string::npos, report.find("stopped: the report holds the runs done so far")) << report;
    EXPECT_EQ(std::vector<std::string>{}, leftovers(marker));
}

// ---- bad input ------------------------------------------------------------------

struct Bad {
    const char* name;
    std::vector<std::string> args;
    const char* schedule;  // VELMORVAULT_FAULTS in the caller's environment, or null
    const char* err;       // a part of standard error
    const char* marker;    // a word of the command's processes, none left after
};

class SweepBadInput : public ::testing::TestWithParam<Bad> {};

TEST_P(SweepBadInput, AnswersClearlyAndLeavesNoProcess)
{
    const Bad& b = GetParam();
    ProgramDir scratch;
    std::vector<std::pair<std::string, std::string>> env;
    if (b.schedule != nullptr)
        env.emplace_back("VELMORVAULT_FAULTS", b.schedule);
    const Ran r = run(b.args, env, scratch.dir);
    EXPECT_EQ(2, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find(b.err)) << r.err;
    EXPECT_LT(r.seconds, 10.0);
    EXPECT_EQ(std::vector<std::string>{}, leftovers(b.marker));
}

// The markers are words of the commands' processes that nothing else runs with.
const Bad bad[] = {
    {"NoCommand", {"sweep"}, nullptr, "no command: velmorvault sweep [options] -- COMMAND", "vvmark-31001"},
    {"NothingAfterTheDashes", {"sweep", "--"}, nullptr, "no command", "vvmark-31002"},
    {"MissingCommand", {"sweep", "--", "/nonexistent/vvmark-31003"}, nullptr,
     "cannot find the command /nonexistent/vvmark-31003", "vvmark-31003"},
    {"FailingUnfaulted", {"sweep", "--", "sh", "-c", "echo broken vvmark-31004 >&2; exit 3"}, nullptr,
     "the command fails unfaulted (exit status 3, not 0); its standard error:\nbroken vvmark-31004", "vvmark-31004"},
    {"NothingRecorded", {"sweep", "--", "sh", "-c", "echo vvmark-31005"}, nullptr,
     "nothing was recorded: the command never loaded the library", "vvmark-31005"},
    {"TimeoutZero", {"sweep", "--timeout", "0", "--", "sh", "-c", "echo vvmark-31006"}, nullptr,
     "--timeout: a time-out must be above 0 seconds", "vvmark-31006"},
    {"ExistingSchedule", {"sweep", "--", "sh", "-c", "echo vvmark-31007"}, "C_Login=remove",
     "VELMORVAULT_FAULTS is set: the sweep sets it for each run itself", "vvmark-31007"},
    {"IgnoresTerm", {"sweep", "--timeout", "1", "--", "sh", "-c", "trap '' TERM; sleep 31008.25; :"}, nullptr,
     "the command did not end unfaulted within 1 s", "sleep 31008.25"},
    {"WritesWithoutEnd", {"sweep", "--timeout", "1", "--", "sh", "-c", "yes vvmark-31009"}, nullptr,
     "the command did not end unfaulted within 1 s", "vvmark-31009"},
    {"StartsADaemon", {"sweep", "--", "sh", "-c", "setsid sh -c 'sleep 31010.25' </dev/null >/dev/null 2>&1 & exit 0"},
     nullptr, "nothing was recorded", "sleep 31010.25"},
    {"BadFaultList", {"sweep", "--faults", "rv(CKR_DEVICE_ERROR),frobnicate", "--", "sh", "-c", "echo vvmark-31011"},
     nullptr, "--faults: \"frobnicate\" is no action of the schedule", "vvmark-31011"},
};

INSTANTIATE_TEST_SUITE_P(Sweep, SweepBadInput, ::testing::ValuesIn(bad),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
