// SPDX-License-Identifier: MIT
#include "cli/describe.hpp"

#include "velmorvault/schedule.hpp"

#include <cstdio>
#include <memory>
#include <sstream>

namespace cli {

namespace {

std::string codeName(std::uint32_t value)
{
    for (const CodeName& c : codeNames())
        if (c.value == value)
            return c.name;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", value);
    return hex;
}

std::string which(const Term& t, bool any)
{
    const std::string counted = any ? " of all calls counted together" : "";
    if (t.from == 1 && t.to == lastcall)
        return any ? "every call" : "every call of the site";
    if (t.to == lastcall)
        return "call " + std::to_string(t.from) + counted + " and every one after";
    if (t.from == t.to)
        return "call " + std::to_string(t.from) + counted;
    return "calls " + std::to_string(t.from) + " to " + std::to_string(t.to) + counted;
}

std::string what(const Term& t)
{
    switch (t.action) {
    case Action::rv:
        return "answers " + codeName(t.value) + " and does nothing";
    case Action::sleep:
        return "waits " + std::to_string(t.value) + " ms, then runs as usual";
    case Action::remove:
        return "takes the token out of its slot (sessions closed, logged out) and answers CKR_DEVICE_REMOVED";
    case Action::insert:
        return "puts the token back in its slot, then runs as usual";
    case Action::restart:
        return "closes every session, logs out and answers CKR_DEVICE_ERROR";
    case Action::logout:
        return "logs out, then runs as usual";
    case Action::shortbuffer:
        return "answers CKR_BUFFER_TOO_SMALL where it is given a buffer that would fit (else runs as usual)";
    }
    return "?";
}

}  // namespace

bool describeSchedule(const std::string& text, std::string& out, std::string& refusal)
{
    // The reader takes a C string: text past an embedded NUL is refused by
    // the library too, as the environment cannot hold it.
    auto s = std::make_unique<Schedule>();
    ScheduleRefusal why = {};
    if (text.find('\0') != std::string::npos || !readSchedule(*s, text.c_str(), why)) {
        if (text.find('\0') != std::string::npos)
            why = {static_cast<std::uint32_t>(text.find('\0')), "no NUL byte"};
        char line[256];
        std::snprintf(line, sizeof line, refusalformat, why.position, why.expected);
        refusal = std::string("VELMORVAULT_FAULTS") + line;
        return false;
    }
    std::ostringstream o;
    if (s->total == 0 && !s->absent)
        o << "an empty schedule: no call is failed\n";
    if (s->seed != 0)
        o << "seed " << s->seed << ": the random draws of P% terms start from it\n";
    if (s->absent)
        o << "absent: the token is out of its slot from C_Initialize until an insert\n";
    for (std::size_t i = 0; i < nsites; ++i) {
        if (s->nterms[i] == 0)
            continue;
        const auto site = static_cast<Site>(i);
        const bool any = site == Site::any;
        o << (any ? "* (every call of every site)" : siteName(site)) << ": " << unsigned{s->nterms[i]}
          << (s->nterms[i] == 1 ? " term" : " terms, the first that fires is the fault") << "\n";
        for (std::size_t k = 0; k < s->nterms[i]; ++k) {
            const Term& t = s->terms[s->first[i] + k];
            o << "  term " << k + 1 << ": " << which(t, any);
            if (t.percent != nopercent)
                o << ", each with a chance of " << unsigned{t.percent} << "%";
            if (t.limit != 0)
                o << ", at most " << t.limit << (t.limit == 1 ? " time" : " times");
            o << ": " << what(t) << "\n";
        }
    }
    out = o.str();
    return true;
}

}  // namespace cli
