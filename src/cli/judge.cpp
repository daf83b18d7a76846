// SPDX-License-Identifier: MIT
// Judging a run: whether its fault fired where it was meant to (from the
// run's own record), then what the command did with it.
#include "cli/sweep.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <sstream>

namespace cli {

namespace {

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A report of a sanitizer or of valgrind on standard error.
bool sanitizerReport(const std::string& err)
{
    constexpr std::array marks = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                                  "runtime error:",          "ERROR: MemorySanitizer", "== Invalid read",
                                  "== Invalid write",        "== Process terminating with default action"};
    return std::ranges::any_of(marks, [&](const char* mark) { return err.find(mark) != std::string::npos; });
}

// The first line at which `out` differs from what both unfaulted runs
// printed alike; empty when it does not.
std::string firstDifference(const Baseline& base, const std::string& out)
{
    const std::vector<std::string> lines = linesOf(out);
    const std::size_t n = std::min(lines.size(), base.lines.size());
    for (std::size_t i = 0; i < n; ++i)
        if (base.stable[i] && lines[i] != base.lines[i])
            return "line " + std::to_string(i + 1) + ": \"" + lines[i] + "\", not \"" + base.lines[i] + "\"";
    if (base.countStable && lines.size() != base.lines.size()) {
        if (lines.size() < base.lines.size())
            return "line " + std::to_string(n + 1) + " missing: \"" + base.lines[n] + "\"";
        return "line " + std::to_string(n + 1) + " added: \"" + lines[n] + "\"";
    }
    return {};
}

}  // namespace

const char* outcomeName(Outcome o)
{
    switch (o) {
    case Outcome::crash:
        return "crash";
    case Outcome::hang:
        return "hang";
    case Outcome::wrongSuccess:
        return "wrong success";
    case Outcome::absorbed:
        return "absorbed";
    case Outcome::handled:
        return "handled";
    case Outcome::notReached:
        return "not reached";
    case Outcome::pathDiffers:
        return "path differs";
    }
    return "?";
}

bool isFinding(Outcome o)
{
    return o == Outcome::crash || o == Outcome::hang || o == Outcome::wrongSuccess;
}

Baseline makeBaseline(const RunResult& first, const RunResult& second)
{
    Baseline b;
    b.exitStatus = first.exitStatus;
    b.err = first.err;
    b.lines = linesOf(first.out);
    const std::vector<std::string> other = linesOf(second.out);
    b.countStable = b.lines.size() == other.size();
    b.stable.resize(b.lines.size());
    for (std::size_t i = 0; i < b.lines.size(); ++i)
        b.stable[i] = i < other.size() && other[i] == b.lines[i];
    b.outputDiffered = first.out != second.out;
    return b;
}

Judged judge(const Baseline& base, const RunResult& run, const Record& record, const Site& site,
             std::uint64_t count, const JudgeOptions& options)
{
    const RecordedCall* fired = nullptr;
    bool firedElsewhere = false;
    for (const RecordedCall& c : record.calls) {
        if (!c.fired)
            continue;
        if (c.function == site.function && c.count == count && c.where == site.where && c.shape == site.shape) {
            fired = &c;
            break;
        }
        firedElsewhere = true;
    }
    if (fired == nullptr)
        return firedElsewhere ? Judged{Outcome::pathDiffers, "the fault fired at another call site"}
                              : Judged{Outcome::notReached, "the call was not made"};
    if (run.timedOut)
        return {Outcome::hang, "timed out after " + std::to_string(static_cast<int>(run.seconds)) + " s"};
    if (run.signal != 0)
        return {Outcome::crash, std::string("killed by signal ") + std::to_string(run.signal) + " (SIG" +
                                    sigabbrev_np(run.signal) + ")"};
    const int expected = options.expectExit.value_or(base.exitStatus);
    if (run.exitStatus >= 129 && run.exitStatus <= 192 && !(base.exitStatus >= 129 && base.exitStatus <= 192))
        return {Outcome::crash, "exit status " + std::to_string(run.exitStatus) + " (signal " +
                                    std::to_string(run.exitStatus - 128) + " in a wrapper)"};
    if (sanitizerReport(run.err) && !sanitizerReport(base.err))
        return {Outcome::crash, "a sanitizer or valgrind report on standard error"};
    if (run.exitStatus != expected)
        return {Outcome::handled, "exit status " + std::to_string(run.exitStatus)};
    if (!options.outputMayDiffer)
        if (std::string diff = firstDifference(base, run.out); !diff.empty())
            return {Outcome::wrongSuccess, "exit status " + std::to_string(run.exitStatus) + " but " + diff};
    return {Outcome::absorbed, "exit status " + std::to_string(run.exitStatus) + ", the same output"};
}

}  // namespace cli
