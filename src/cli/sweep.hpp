// SPDX-License-Identifier: MIT
// `velmorvault sweep`: the command recorded unfaulted, its calls grouped into
// call sites, each chosen call run again with each fault, each run judged and
// the whole reported. One unit per step; this header is what they share.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

// The sweep could not do its work: exit status 2, with this message.
struct SweepError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- record.cpp: a run's record, as the library wrote it ----------------------

struct RecordedCall {
    long pid = 0;
    std::string function;
    std::uint64_t count = 0;
    bool failable = false;
    std::string guard, entry;
    bool fired = false;
    bool buffer = false;
    std::uint64_t caller = 0;
    std::string shape;
    std::string where;   // the caller as module+0xoffset, or the raw address
    std::string symbol;  // the caller as function+0xoffset, where its file names it
};

struct Record {
    std::vector<RecordedCall> calls;  // in the file's order
    std::size_t processes = 0;        // "start" lines
};

// Reads the record file at `path`; a missing file is an empty record.
Record readRecord(const std::string& path);

// ---- symbols.cpp: callers by the functions they are in ---------------------------

struct Image;
// Each module file read once, whichever thread asks.
class Symbols {
public:
    // "function+0xoffset" for a file offset of the ELF file at `path`;
    // empty where no function symbol covers it or the file is no ELF.
    std::string at(const std::string& path, std::uint64_t fileOffset);

private:
    std::mutex lock_;
    std::map<std::string, std::shared_ptr<Image>> images_;
};

// ---- sites.cpp: call sites, and the calls chosen to fail --------------------------

struct Site {
    std::string function;
    std::string where;
    std::string shape;
    std::string symbol;                 // function+0xoffset, or empty
    std::vector<std::uint64_t> counts;  // the function's counts of its calls here
    bool forwarded = false;              // the caller only forwards calls
    bool buffer = false;                 // a size negotiation given a buffer
};

// The caller as a report prints it (function+0xoffset (module+0xoffset)), and
// as names that survive a rebuild use it (the function, else module+0xoffset).
std::string callerShown(const Site& site);
std::string callerName(const Site& site);

// The module names (file names) whose calls are each a site of their own.
std::vector<std::string> defaultForwarders();

// Failable calls grouped by function, caller and shape, in the order first met.
std::vector<Site> groupSites(const Record& r, const std::vector<std::string>& forwarders);

struct Target {
    std::size_t site;     // index into the sites
    std::uint64_t count;  // the function's count, F=@count
};
// The calls to fail: a site's first, second and last call; every call of a
// forwarded site, or of every site with `everyCall`.
std::vector<Target> chooseTargets(const std::vector<Site>& sites, bool everyCall);

// The functions whose order of calls differs between two records.
std::vector<std::string> orderDiffers(const Record& a, const Record& b);

// ---- faults.cpp: the faults tried ------------------------------------------------

// The faults for a call of `function`: `quick`, rv(CKR_DEVICE_ERROR) alone;
// `chosen` (from --faults), those; else the default set, with `short` where
// the call negotiates a size given a buffer; `listedToo` (--faults listed),
// the default set and rv() of each further code the function may answer.
std::vector<std::string> faultsFor(const Site& site, bool quick, const std::vector<std::string>& chosen,
                                   bool listedToo = false);
// The CKR_ names the function may answer besides CKR_OK; none for a
// function that is no call site.
std::vector<std::string> listedCodes(const std::string& function);
// Splits --faults' list at the commas outside parentheses; each action must
// read as a schedule term (the library's reader), else a SweepError.
std::vector<std::string> parseFaultList(const std::string& list);

// ---- runner.cpp: a run of the command ---------------------------------------------

struct RunSpec {
    std::vector<std::string> command;
    std::map<std::string, std::string> added;  // variables the sweep adds
    bool keepEnv = false;
    double timeout = 0;  // seconds
    std::string dir;     // the run's own directory
};

struct RunResult {
    bool started = false;  // the command could be executed
    bool timedOut = false;
    int exitStatus = -1;   // when it exited
    int signal = 0;        // when a signal ended it
    std::string out, err;  // each cut at 1 MiB
    double seconds = 0;
};

// Runs every plan, `jobs` at once, calling done(i, result) as each ends.
// Returns false when stopped by an interrupt, every run then ended.
bool runAll(const std::vector<RunSpec>& plans, unsigned jobs,
            const std::function<void(std::size_t, const RunResult&)>& done);
// Set by SIGINT: every run is ended and runMany returns.
void stopOnInterrupt();
bool interrupted();

// ---- judge.cpp: what a run's outcome was ---------------------------------------------

enum class Outcome { crash, hang, wrongSuccess, absorbed, handled, notReached, pathDiffers };
const char* outcomeName(Outcome o);
bool isFinding(Outcome o);

// The unfaulted runs: the exit, and which lines of the output were the same
// in both (by position; all of them when the outputs were equal).
struct Baseline {
    int exitStatus = 0;
    std::vector<std::string> lines;
    std::vector<bool> stable;
    bool countStable = true;     // both had as many lines
    bool outputDiffered = false;
    std::string err;
};
Baseline makeBaseline(const RunResult& first, const RunResult& second);

struct Judged {
    Outcome outcome;
    std::string what;  // the signal, the time-out, the first differing line
};

struct JudgeOptions {
    bool outputMayDiffer = false;
    std::optional<int> expectExit;
};

Judged judge(const Baseline& base, const RunResult& run, const Record& record, const Site& site,
             std::uint64_t count, const JudgeOptions& options);

// ---- report.cpp: the report ------------------------------------------------------------

struct Tried {
    std::size_t site;
    std::uint64_t count;
    std::string fault;
    Judged judged;
    std::string lastCalls;  // the calls before the fault, from the run's record
    bool expected = false;  // a known finding (--expect)
    double seconds = 0;     // the run's own time
};

struct Sweep {
    std::vector<std::string> command;
    std::vector<Site> sites;
    std::vector<Tried> tried;
    std::vector<std::string> orderDiffers;
    std::size_t notFailable = 0;
    bool outputDiffered = false;
    bool stopped = false;
    double seconds = 0;  // the sweep's wall time, from the first recording
    unsigned jobs = 1;
};

std::string reproducer(const Sweep& s, const Tried& t);
void printReport(const Sweep& s, std::ostream& out);
void writeJson(const Sweep& s, const std::string& path);
void writeJunit(const Sweep& s, const std::string& path);

// A known finding: function, caller (its name as in JUnit, or * for any),
// fault and outcome, one a line of an --expect file ("#" starts a comment).
struct Expected {
    std::string function, caller, fault, outcome;
};
std::vector<Expected> readExpected(const std::string& path);
// Marks the findings that an expectation names.
void applyExpected(Sweep& s, const std::vector<Expected>& expected);

// ---- sweep.cpp -----------------------------------------------------------------------

struct SweepOptions {
    std::vector<std::string> command;
    unsigned jobs = 0;
    std::optional<double> timeout;
    bool everyCall = false;
    bool quick = false;
    std::string faults;
    std::vector<std::string> forwarders;
    bool keepEnv = false;
    bool outputMayDiffer = false;
    std::optional<int> expectExit;
    std::string json;
    std::string junit;
    std::string expect;
    std::string check;  // a shell command that judges a run instead of its output
};

// The sweep's exit status: 0, 1 (findings), 2 (could not), 130 (stopped).
int sweep(const SweepOptions& o);

}  // namespace cli
