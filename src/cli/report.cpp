// SPDX-License-Identifier: MIT
// The report: findings first, a block each with the command line that
// reproduces it, then every function by outcome; the whole as JSON.
#include "cli/sweep.hpp"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <fstream>
#include <iomanip>
#include <ostream>
#include <sstream>

namespace cli {

namespace {

constexpr int jsonformat = 1;

std::string quoted(const std::string& word)
{
    if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                "_-+=/.,:@%") == std::string::npos)
        return word;
    std::string q = "'";
    for (char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string scheduleOf(const Sweep& s, const Tried& t)
{
    return s.sites[t.site].function + "=@" + std::to_string(t.count) + " " + t.fault;
}

}  // namespace

std::string reproducer(const Sweep& s, const Tried& t)
{
    std::string line = "VELMORVAULT_FAULTS=" + quoted(scheduleOf(s, t));
    for (const std::string& word : s.command) {
        line += ' ';  // appended apart: GCC 12 misreads " " + string as an overlapping copy at -O2
        line += quoted(word);
    }
    return line;
}

void printReport(const Sweep& s, std::ostream& out)
{
    std::size_t findings = 0;
    for (const Tried& t : s.tried) {
        if (!isFinding(t.judged.outcome))
            continue;
        ++findings;
        const Site& site = s.sites[t.site];
        out << (t.expected ? "expected " : "") << outcomeName(t.judged.outcome) << ": " << site.function << " call " << t.count << " at " << callerShown(site)
            << (site.shape != "-" ? " (" + site.shape + ")" : "") << ", " << t.fault << "\n"
            << "  what happened: " << t.judged.what << "\n";
        if (!t.lastCalls.empty())
            out << "  last calls: " << t.lastCalls << "\n";
        out << "  reproduce: " << reproducer(s, t) << "\n\n";
    }
    // Every function by outcome.
    constexpr Outcome outcomes[] = {Outcome::crash,    Outcome::hang,       Outcome::wrongSuccess, Outcome::absorbed,
                                    Outcome::handled,  Outcome::notReached, Outcome::pathDiffers};
    std::map<std::string, std::map<Outcome, std::size_t>> table;
    std::map<Outcome, std::size_t> totals;
    for (const Tried& t : s.tried) {
        ++table[s.sites[t.site].function][t.judged.outcome];
        ++totals[t.judged.outcome];
    }
    out << std::left << std::setw(24) << "function";
    for (Outcome o : outcomes)
        out << std::right << std::setw(14) << outcomeName(o);
    out << "\n";
    for (const auto& [function, counts] : table) {
        out << std::left << std::setw(24) << function;
        for (Outcome o : outcomes)
            out << std::right << std::setw(14) << (counts.contains(o) ? counts.at(o) : 0);
        out << "\n";
    }
    out << s.tried.size() << " runs at " << s.sites.size() << " call sites; " << findings << " findings";
    const std::size_t missed = totals[Outcome::notReached] + totals[Outcome::pathDiffers];
    if (!s.tried.empty())
        out << "; " << (100 * missed / s.tried.size()) << "% of the runs not reached or on another path";
    out << "\n";
    if (s.notFailable != 0)
        out << s.notFailable << " recorded calls cannot be failed (C_Initialize, C_Finalize, C_GetFunctionList, "
                                "or refused by their guard)\n";
    if (!s.orderDiffers.empty()) {
        out << "the two unfaulted runs called these functions in another order:";
        for (const std::string& f : s.orderDiffers)
            out << " " << f;
        out << "\n";
    }
    if (s.outputDiffered)
        out << "the two unfaulted runs' outputs differed: only the lines alike in both were compared\n";
    if (s.stopped)
        out << "stopped: the report holds the runs done so far\n";
}

void writeJson(const Sweep& s, const std::string& path)
{
    nlohmann::json j;
    j["format"] = jsonformat;
    j["command"] = s.command;
    j["stopped"] = s.stopped;
    j["outputDiffered"] = s.outputDiffered;
    j["orderDiffers"] = s.orderDiffers;
    j["notFailable"] = s.notFailable;
    j["seconds"] = s.seconds;
    j["jobs"] = s.jobs;
    auto& sites = j["sites"] = nlohmann::json::array();
    for (const Site& site : s.sites)
        sites.push_back({{"function", site.function}, {"caller", site.where}, {"symbol", site.symbol},
                         {"name", callerName(site)}, {"shape", site.shape},
                         {"calls", site.counts.size()}, {"forwarded", site.forwarded}});
    auto& runs = j["runs"] = nlohmann::json::array();
    for (const Tried& t : s.tried)
        runs.push_back({{"site", t.site},
                        {"function", s.sites[t.site].function},
                        {"call", t.count},
                        {"fault", t.fault},
                        {"outcome", outcomeName(t.judged.outcome)},
                        {"finding", isFinding(t.judged.outcome)},
                        {"expected", t.expected},
                        {"caller", s.sites[t.site].where},
                        {"symbol", s.sites[t.site].symbol},
                        {"shape", s.sites[t.site].shape},
                        {"what", t.judged.what},
                        {"seconds", t.seconds},
                        {"reproducer", reproducer(s, t)}});
    std::ofstream out(path);
    out << j.dump(2) << "\n";
    if (!out)
        throw SweepError("--json: cannot write " + path);
}

void writeJunit(const Sweep& s, const std::string& path)
{
    pugi::xml_document doc;
    pugi::xml_node suite = doc.append_child("testsuite");
    suite.append_attribute("name") = "velmorvault sweep";
    std::size_t failures = 0, skipped = 0;
    for (const Tried& t : s.tried) {
        const Site& site = s.sites[t.site];
        pugi::xml_node c = suite.append_child("testcase");
        c.append_attribute("classname") = site.function.c_str();
        const std::string name = site.function + " at " + callerName(site) +
                                 (site.shape != "-" ? " (" + site.shape + ")" : "") + " call " +
                                 std::to_string(t.count) + ": " + t.fault;
        c.append_attribute("name") = name.c_str();
        const Outcome o = t.judged.outcome;
        if (isFinding(o) && !t.expected) {
            ++failures;
            pugi::xml_node f = c.append_child("failure");
            f.append_attribute("type") = outcomeName(o);
            f.append_attribute("message") = t.judged.what.c_str();
            f.text() = reproducer(s, t).c_str();
        } else if (o == Outcome::notReached || o == Outcome::pathDiffers) {
            ++skipped;
            c.append_child("skipped").append_attribute("message") = (std::string(outcomeName(o)) + ": " + t.judged.what).c_str();
        } else {
            c.append_child("system-out").text() = (std::string(outcomeName(o)) + ": " + t.judged.what).c_str();
        }
    }
    suite.append_attribute("tests") = s.tried.size();
    suite.append_attribute("failures") = failures;
    suite.append_attribute("skipped") = skipped;
    if (!doc.save_file(path.c_str()))
        throw SweepError("--junit: cannot write " + path);
}

std::vector<Expected> readExpected(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw SweepError("--expect: cannot read " + path);
    std::vector<Expected> expected;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (const auto hash = line.find('#'); hash != std::string::npos)
            line.resize(hash);
        // The caller, a demangled name, may hold spaces: the fields either
        // side of it hold none, but for the outcome "wrong success".
        std::vector<std::string> words;
        std::istringstream split(line);
        for (std::string w; split >> w;)
            words.push_back(w);
        if (words.empty())
            continue;
        Expected e;
        e.function = words.front();
        std::size_t end = words.size();
        if (end >= 2 && words[end - 2] == "wrong" && words[end - 1] == "success") {
            e.outcome = "wrong success";
            end -= 2;
        } else if (end >= 1) {
            e.outcome = words[--end];
        }
        if (end >= 3) {
            e.fault = words[--end];
            for (std::size_t i = 1; i < end; ++i)
                e.caller += (i > 1 ? " " : "") + words[i];
        }
        if (e.caller.empty() || (e.outcome != "crash" && e.outcome != "hang" && e.outcome != "wrong success"))
            throw SweepError("--expect: " + path + " line " + std::to_string(number) +
                             ": FUNCTION CALLER FAULT OUTCOME, the outcome crash, hang or wrong success");
        expected.push_back(e);
    }
    return expected;
}

void applyExpected(Sweep& s, const std::vector<Expected>& expected)
{
    for (Tried& t : s.tried) {
        const Site& site = s.sites[t.site];
        for (const Expected& e : expected)
            if (isFinding(t.judged.outcome) && e.function == site.function &&
                (e.caller == "*" || e.caller == callerName(site)) && e.fault == t.fault &&
                e.outcome == outcomeName(t.judged.outcome))
                t.expected = true;
    }
}

}  // namespace cli
