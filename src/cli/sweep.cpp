// SPDX-License-Identifier: MIT
// The sweep's steps in order: record the command twice, choose the calls,
// run each with each fault, judge, report.
#include "cli/sweep.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <unistd.h>

namespace cli {

namespace {

// Above this share of runs not reached or on another path, the sweep has
// tested too little to be trusted.
constexpr double maxmissed = 0.2;
constexpr double recordtimeout = 300;  // seconds for an unfaulted run without --timeout
constexpr std::size_t lastshown = 4;

// The sweep's own directory, removed with what it holds.
struct WorkDir {
    std::filesystem::path path;
    WorkDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmorvault-sweep-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw SweepError("cannot make a directory in " + std::filesystem::temp_directory_path().string());
        path = pattern;
    }
    ~WorkDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
};

bool findable(const std::string& command)
{
    if (command.find('/') != std::string::npos)
        return access(command.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        if (access(((dir.empty() ? "." : dir) + "/" + command).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

std::string lastCalls(const Record& r, const Site& site, std::uint64_t count)
{
    for (std::size_t i = 0; i < r.calls.size(); ++i) {
        const RecordedCall& c = r.calls[i];
        if (!(c.fired && c.function == site.function && c.count == count))
            continue;
        std::vector<std::string> before;
        for (std::size_t k = i; k-- > 0 && before.size() < lastshown;)
            if (r.calls[k].pid == c.pid)
                before.push_back(r.calls[k].function + "@" + std::to_string(r.calls[k].count) + " " +
                                 r.calls[k].entry);
        std::string text;
        for (auto it = before.rbegin(); it != before.rend(); ++it)
            text += (text.empty() ? "" : ", ") + *it;
        return text;
    }
    return {};
}

// The tester's check of a run, in the run's directory and environment, with
// the run's standard output in a file that VELMORVAULT_SWEEP_STDOUT names.
RunSpec checkSpec(const SweepOptions& o, const std::string& dir, double timeout)
{
    return {{"/bin/sh", "-c", o.check}, {{"VELMORVAULT_SWEEP_STDOUT", dir + "/stdout"}}, o.keepEnv, timeout, dir};
}

bool checkPassed(const RunResult& r)
{
    return r.started && !r.timedOut && r.signal == 0 && r.exitStatus == 0;
}

std::string checkFailure(const RunResult& r)
{
    std::string text = r.timedOut ? "timed out" : r.signal != 0 ? "signal " + std::to_string(r.signal)
                                                                : "exit status " + std::to_string(r.exitStatus);
    const std::string said = !r.err.empty() ? r.err : r.out;
    if (!said.empty())
        text += ": " + said.substr(0, said.find('\n'));
    return text;
}

}  // namespace

int sweep(const SweepOptions& o)
{
    if (o.command.empty())
        throw SweepError("no command: velmorvault sweep [options] -- COMMAND [ARG...]");
    for (const char* owned : {"VELMORVAULT_FAULTS", "VELMORVAULT_RECORD"})
        if (std::getenv(owned) != nullptr)
            throw SweepError(std::string(owned) + " is set: the sweep sets it for each run itself; unset it");
    if (o.timeout && !(*o.timeout > 0))
        throw SweepError("--timeout: a time-out must be above 0 seconds");
    if (!findable(o.command[0]))
        throw SweepError("cannot find the command " + o.command[0]);
    const std::vector<Expected> known = o.expect.empty() ? std::vector<Expected>{} : readExpected(o.expect);
    const bool listedToo = o.faults == "listed";
    const std::vector<std::string> chosen =
        o.faults.empty() || listedToo ? std::vector<std::string>{} : parseFaultList(o.faults);
    const unsigned jobs = o.jobs != 0 ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
    WorkDir work;
    stopOnInterrupt();
    const auto began = std::chrono::steady_clock::now();

    // 1. Record, twice.
    std::vector<RunSpec> recording;
    for (int i = 0; i < 2; ++i) {
        const std::string dir = (work.path / ("record-" + std::to_string(i))).string();
        std::filesystem::create_directories(dir);
        recording.push_back({o.command, {{"VELMORVAULT_RECORD", dir + "/record"}}, o.keepEnv,
                             o.timeout.value_or(recordtimeout), dir});
    }
    RunResult unfaulted[2];
    if (!runAll(recording, std::min(jobs, 2u), [&](std::size_t i, const RunResult& r) { unfaulted[i] = r; }))
        return 130;
    const int expected = o.expectExit.value_or(0);
    for (const RunResult& r : unfaulted) {
        if (r.timedOut)
            throw SweepError("the command did not end unfaulted within " +
                             std::to_string(static_cast<int>(o.timeout.value_or(recordtimeout))) +
                             " s; its standard error:\n" + r.err);
        if (r.signal != 0 || r.exitStatus != expected)
            throw SweepError("the command fails unfaulted (" +
                             (r.signal != 0 ? "signal " + std::to_string(r.signal)
                                            : "exit status " + std::to_string(r.exitStatus)) +
                             ", not " + std::to_string(expected) + "); its standard error:\n" + r.err);
    }
    const Record first = readRecord(recording[0].added.at("VELMORVAULT_RECORD"));
    const Record second = readRecord(recording[1].added.at("VELMORVAULT_RECORD"));
    if (first.calls.empty())
        throw SweepError("nothing was recorded: the command never loaded the library, or VELMORVAULT_RECORD did "
                         "not reach it; its standard error:\n" +
                         unfaulted[0].err);

    // 2. Choose.
    Sweep s;
    s.command = o.command;
    std::vector<std::string> forwarders = defaultForwarders();
    forwarders.insert(forwarders.end(), o.forwarders.begin(), o.forwarders.end());
    s.sites = groupSites(first, forwarders);
    s.notFailable = static_cast<std::size_t>(
        std::count_if(first.calls.begin(), first.calls.end(), [](const RecordedCall& c) { return !c.failable; }));
    s.orderDiffers = orderDiffers(first, second);
    const Baseline base = makeBaseline(unfaulted[0], unfaulted[1]);
    if (!o.check.empty()) {
        const std::string dir = recording[0].dir;
        std::ofstream(dir + "/stdout") << unfaulted[0].out;
        RunResult checked;
        if (!runAll({checkSpec(o, dir, o.timeout.value_or(recordtimeout))}, 1,
                    [&](std::size_t, const RunResult& r) { checked = r; }))
            return 130;
        if (!checkPassed(checked))
            throw SweepError("--check fails after the unfaulted run: " + checkFailure(checked));
    }
    s.outputDiffered = base.outputDiffered;
    const std::vector<Target> targets = chooseTargets(s.sites, o.everyCall);

    // 3. Faults, and 4. the runs.
    const double timeout =
        o.timeout.value_or(std::max(5.0, 10 * std::max(unfaulted[0].seconds, unfaulted[1].seconds)));
    std::vector<RunSpec> plans;
    std::vector<Tried> planned;
    for (const Target& t : targets)
        for (const std::string& fault : faultsFor(s.sites[t.site], o.quick, chosen, listedToo)) {
            const std::string dir = (work.path / ("run-" + std::to_string(plans.size()))).string();
            std::filesystem::create_directories(dir);
            plans.push_back({o.command,
                             {{"VELMORVAULT_FAULTS", s.sites[t.site].function + "=@" + std::to_string(t.count) + " " +
                                                         fault},
                              {"VELMORVAULT_RECORD", dir + "/record"}},
                             o.keepEnv,
                             timeout,
                             dir});
            planned.push_back({t.site, t.count, fault, {}, {}});
        }
    const bool terminal = isatty(2) != 0;
    std::cerr << "velmorvault: " << plans.size() << " runs at " << s.sites.size() << " call sites, " << jobs
              << " at once, a time-out of " << timeout << " s\n";
    std::vector<bool> done(plans.size());
    std::size_t finished = 0, findings = 0;
    const auto start = std::chrono::steady_clock::now();
    const JudgeOptions judging{o.outputMayDiffer || !o.check.empty(), o.expectExit};
    // With --check, a run that exits as the unfaulted one did is judged by
    // the tester's check, run once every run has ended.
    std::vector<bool> checking(plans.size());
    s.stopped = !runAll(plans, jobs, [&](std::size_t i, const RunResult& r) {
        // 5. Judge.
        const Record record = readRecord(plans[i].added.at("VELMORVAULT_RECORD"));
        Tried& t = planned[i];
        t.judged = judge(base, r, record, s.sites[t.site], t.count, judging);
        t.lastCalls = lastCalls(record, s.sites[t.site], t.count);
        t.seconds = r.seconds;
        done[i] = true;
        ++finished;
        if (isFinding(t.judged.outcome))
            ++findings;
        if (!o.check.empty() && t.judged.outcome == Outcome::absorbed) {
            checking[i] = true;
            std::ofstream(plans[i].dir + "/stdout") << r.out;
            return;
        }
        std::error_code ignored;
        std::filesystem::remove_all(plans[i].dir, ignored);
        if (terminal) {
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::cerr << "\r" << finished << "/" << plans.size() << " runs, "
                      << static_cast<int>(std::lround(static_cast<double>(finished) / std::max(seconds, 0.001))) << "/s, " << findings
                      << " findings   " << std::flush;
        } else if (isFinding(t.judged.outcome)) {
            std::cerr << "velmorvault: " << outcomeName(t.judged.outcome) << ": " << t.fault << " at "
                      << s.sites[t.site].function << " call " << t.count << "\n";
        }
    });
    if (terminal)
        std::cerr << "\n";
    if (!s.stopped && !o.check.empty()) {
        std::vector<RunSpec> checks;
        std::vector<std::size_t> of;
        for (std::size_t i = 0; i < plans.size(); ++i)
            if (checking[i]) {
                checks.push_back(checkSpec(o, plans[i].dir, timeout));
                of.push_back(i);
            }
        s.stopped = !runAll(checks, jobs, [&](std::size_t k, const RunResult& r) {
            Tried& t = planned[of[k]];
            if (checkPassed(r)) {
                t.judged = {Outcome::absorbed, "the check passed"};
            } else {
                t.judged = {Outcome::wrongSuccess, "the check failed: " + checkFailure(r)};
                ++findings;
            }
        });
    }

    // 6. Report.
    for (std::size_t i = 0; i < planned.size(); ++i)
        if (done[i])
            s.tried.push_back(planned[i]);
    applyExpected(s, known);
    s.jobs = jobs;
    s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    printReport(s, std::cout);
    if (!o.json.empty())
        writeJson(s, o.json);
    if (!o.junit.empty())
        writeJunit(s, o.junit);
    if (s.stopped)
        return 130;
    const auto missed = std::count_if(s.tried.begin(), s.tried.end(), [](const Tried& t) {
        return t.judged.outcome == Outcome::notReached || t.judged.outcome == Outcome::pathDiffers;
    });
    if (!s.tried.empty() && static_cast<double>(missed) > maxmissed * static_cast<double>(s.tried.size())) {
        std::cerr << "velmorvault: " << missed << " of " << s.tried.size()
                  << " runs did not fail the call they meant to (more than a fifth): too little was tested\n";
        return 2;
    }
    const bool unexpected = std::any_of(s.tried.begin(), s.tried.end(),
                                        [](const Tried& t) { return isFinding(t.judged.outcome) && !t.expected; });
    return unexpected ? 1 : 0;
}

}  // namespace cli
