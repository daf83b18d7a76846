// SPDX-License-Identifier: MIT
// libFuzzer target of the fault schedule's reader and decisions.
//
// Input: the schedule's text up to the first NUL byte (all of it when there is
// none), then a program of calls, one byte each: the site is the byte modulo
// 68 (a function-list slot), and the quotient's bit 0 makes the call
// shortable, bit 1 a call that its guard refused (counted, not decided).
// Without a program, every slot is called in turn, four times round.
//
// Checked, beside the sanitizers: the text is read twice, into two records,
// with the same outcome; a refusal names a position inside the text and
// leaves an empty record that keeps no text; an accepted record keeps the
// text and holds only what the grammar allows. The program then runs on both
// records side by side: their decisions must be equal, each fault's counts
// must be the calls made so far, a short fires only where it may, no term
// fires more often than its C*, and the trace text is terminated and starts
// with the site's name.
#include "velmorvault/schedule.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

Schedule first;
Schedule second;
char text[maxtext * 2 + 2];

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "schedule_fuzz: %s\n", what);
    std::abort();
}

void check(bool holds, const char* what)
{
    if (!holds)
        fail(what);
}

bool sameTerms(const Schedule& a, const Schedule& b)
{
    if (a.total != b.total || a.seed != b.seed || a.absent != b.absent || a.removable != b.removable ||
        std::memcmp(a.first, b.first, sizeof a.first) != 0 || std::memcmp(a.nterms, b.nterms, sizeof a.nterms) != 0)
        return false;
    for (std::size_t i = 0; i < a.total; ++i) {
        const Term& x = a.terms[i];
        const Term& y = b.terms[i];
        if (x.from != y.from || x.to != y.to || x.fired != y.fired || x.limit != y.limit || x.value != y.value ||
            x.percent != y.percent || x.action != y.action)
            return false;
    }
    return true;
}

void checkAccepted(const Schedule& s, const char* source)
{
    check(s.kept && scheduleTextIs(s, source), "an accepted schedule keeps its text");
    check(s.total <= maxterms, "no more terms than the limit");
    std::size_t terms = 0;
    bool removes = s.absent;
    for (std::size_t i = 0; i < nsites; ++i) {
        if (s.nterms[i] == 0)
            continue;
        check(isSite(static_cast<Site>(i)), "an item only on a site");
        check(s.first[i] + s.nterms[i] <= s.total, "a chain inside the terms");
        terms += s.nterms[i];
    }
    check(terms == s.total, "every term in one chain");
    for (std::size_t i = 0; i < s.total; ++i) {
        const Term& t = s.terms[i];
        check(t.from >= 1 && t.from <= t.to, "a selector from 1, its end not before its start");
        check(t.to <= UINT32_MAX || t.to == lastcall, "a selector within the numbers");
        check(t.percent <= 100 || t.percent == nopercent, "a percentage of 0 to 100");
        check(t.fired == 0, "nothing fired before the first call");
        if (t.action == Action::rv)
            check(t.value != 0, "never rv(CKR_OK)");
        else if (t.action == Action::sleep)
            check(t.value >= 1 && t.value <= maxsleep, "a sleep within its bounds");
        else
            check(t.value == 0, "no value but rv's and sleep's");
        removes = removes || t.action == Action::remove;
    }
    check(s.removable == removes, "removable when absent or a term removes");
}

void runProgram(const std::uint8_t* program, std::size_t size)
{
    std::uint64_t counts[nsites] = {};
    std::uint64_t all = 0;
    const std::size_t calls = size != 0 ? size : 4 * (nsites - 1);
    for (std::size_t i = 0; i < calls; ++i) {
        const unsigned byte = size != 0 ? program[i] : static_cast<unsigned>(i % (nsites - 1));
        const auto site = static_cast<Site>(byte % (nsites - 1));
        const bool shortable = (byte / (nsites - 1) & 1) != 0;
        const bool refused = (byte / (nsites - 1) & 2) != 0;
        countCall(first, site);
        countCall(second, site);
        if (!isSite(site)) {
            Fault none{};
            check(!decideCall(first, site, shortable, none), "no decision where nothing counts");
            continue;
        }
        ++counts[static_cast<std::size_t>(site)];
        ++all;
        if (refused)
            continue;
        Fault a{};
        Fault b{};
        const bool fired = decideCall(first, site, shortable, a);
        check(fired == decideCall(second, site, shortable, b), "the same schedule decides the same way");
        if (!fired)
            continue;
        check(a.action == b.action && a.value == b.value && a.any == b.any, "the same fault from the same schedule");
        check(a.site == site && a.call == counts[static_cast<std::size_t>(site)] && a.anycall == all,
              "a fault names its call's counts");
        check(a.action != Action::shortbuffer || shortable, "short only where it may");
        char line[faultlinesize];
        std::memset(line, 'x', sizeof line);
        describeFault(a, line);
        check(std::memchr(line, '\0', sizeof line) != nullptr, "a terminated trace text");
        check(std::strncmp(line, siteName(site), std::strlen(siteName(site))) == 0, "the trace names the site");
    }
    for (std::size_t i = 0; i < first.total; ++i)
        check(first.terms[i].limit == 0 || first.terms[i].fired <= first.terms[i].limit, "C* is a limit");
    check(sameTerms(first, second), "both records ran the same way");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
    const std::size_t length = nul != nullptr ? static_cast<std::size_t>(nul - data) : size;
    // Texts past the limit are refused at the limit; a longer one reads no differently.
    if (length >= sizeof text)
        return -1;
    std::memcpy(text, data, length);
    text[length] = '\0';

    ScheduleRefusal a{};
    ScheduleRefusal b{};
    const bool accepted = readSchedule(first, text, a);
    check(accepted == readSchedule(second, text, b), "a text is read the same way twice");
    if (!accepted) {
        check(a.position == b.position && a.expected == b.expected, "the same refusal twice");
        check(a.expected != nullptr && a.position <= length && a.position <= maxtext, "a refusal inside the text");
        check(first.total == 0 && !first.kept && !scheduleTextIs(first, text), "a refusal leaves nothing");
        return 0;
    }
    checkAccepted(first, text);
    check(sameTerms(first, second), "the same record twice");

    const std::size_t rest = nul != nullptr ? size - length - 1 : 0;
    runProgram(nul != nullptr ? nul + 1 : nullptr, rest);

    // Reading the same text again starts its run again.
    check(readSchedule(first, text, a), "accepted once, accepted again");
    checkAccepted(first, text);
    return 0;
}
