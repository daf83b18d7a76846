// SPDX-License-Identifier: MIT
#include "trace.hpp"

#include "report.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

namespace harness {

std::size_t traceMark()
{
    // Text still in stdio's buffer is not yet in the file, so without this flush the offset would
    // miss what the last call printed.
    std::fflush(stdout);
    const off_t at = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (at < 0)
        fail("cannot tell the trace's length");
    return static_cast<std::size_t>(at);
}

namespace {

// The fault of a fault line, from the text after its ": ": the harness's own
// reading of the trace, not the schedule's table of names.
Decision faultOf(const char* name, const char* text, std::size_t length)
{
    struct {
        const char* word;
        Action action;
    } constexpr actions[] = {{"remove", Action::remove},   {"insert", Action::insert},
                             {"restart", Action::restart}, {"logout", Action::logout},
                             {"short", Action::shortbuffer}};
    Decision d{true, Action::rv, CKR_OK};
    for (const auto& a : actions)
        if (length == std::strlen(a.word) && std::memcmp(text, a.word, length) == 0) {
            d.action = a.action;
            return d;
        }
    if (length > 7 && std::memcmp(text, "sleep(", 6) == 0 && text[length - 1] == ')') {
        d.action = Action::sleep;
        return d;
    }
    if (length > 4 && std::memcmp(text, "rv(", 3) == 0 && text[length - 1] == ')') {
        const std::string_view code(text + 3, length - 4);
        for (const CodeName& c : codeNames())
            if (code == c.name) {
                d.code = c.value;
                return d;
            }
        // A code without a name is in hex; the text goes on with ")".
        char* end = nullptr;
        d.code = code.starts_with("0x") ? std::strtoul(code.data() + 2, &end, 16) : 0;
        if (d.code != CKR_OK && end == code.data() + code.size())
            return d;
    }
    fail("%s printed the fault \"%.*s\", which is no action", name, static_cast<int>(length), text);
}

}  // namespace

Decision checkTrace(const char* name, std::size_t mark, bool debug)
{
    char expected[64] = "";
    if (debug)
        std::snprintf(expected, sizeof expected, "VelmorVault: %s()\n", name);
    const std::size_t length = std::strlen(expected);
    const std::size_t printed = traceMark() - mark;
    char got[256] = "";
    if (printed < length || printed >= sizeof got ||
        pread(STDOUT_FILENO, got, printed, static_cast<off_t>(mark)) != static_cast<ssize_t>(printed) ||
        std::memcmp(got, expected, length) != 0)
        fail("%s printed %zu bytes where its trace is \"%.*s\"", name, printed, static_cast<int>(length) - 1,
             expected);
    if (printed == length)
        return {};
    // "VelmorVault: C_Name() call N...: FAULT\n", the fault's line.
    char fault[64];
    std::snprintf(fault, sizeof fault, "VelmorVault: %s() call ", name);
    const char* line = got + length;
    const std::size_t rest = printed - length;
    const std::size_t prefix = std::strlen(fault);
    const char* colon = rest > prefix ? std::strstr(line + prefix, ": ") : nullptr;
    if (std::strncmp(line, fault, prefix) != 0 || line[rest - 1] != '\n' ||
        std::memchr(line, '\n', rest - 1) != nullptr || colon == nullptr)
        fail("%s printed \"%.*s\" after its trace line, not its fault's", name, static_cast<int>(rest), line);
    return faultOf(name, colon + 2, static_cast<std::size_t>(line + rest - 1 - (colon + 2)));
}

namespace {

// One action term of the front's schedule, with its " -> ", or nothing.
void actionTerm(Input& in, char (&term)[32])
{
    constexpr const char* actions[] = {nullptr, "remove", "insert", "restart", "logout", "short"};
    const char* action = actions[in.byte() % std::size(actions)];
    const unsigned when = in.byte();
    term[0] = '\0';
    if (action == nullptr)
        return;
    if (when <= 100)
        std::snprintf(term, sizeof term, "%u%% %s -> ", when, action);
    else
        std::snprintf(term, sizeof term, "@%u %s -> ", when - 100, action);
}

}  // namespace

void setSchedule(Input& in, bool actions)
{
    char text[160];
    const unsigned seed = in.byte();
    const unsigned percent = in.byte() % 101;
    const CK_RV code = injected[in.byte() % std::size(injected)];
    char first[32] = "";
    char second[32] = "";
    if (actions) {
        actionTerm(in, first);
        actionTerm(in, second);
    }
    std::snprintf(text, sizeof text, "seed=%u; *=%s%s%u%% rv(0x%lX)", seed, first, second, percent,
                  static_cast<unsigned long>(code));
    setenv("VELMORVAULT_FAULTS", text, 1);
}

void emptyTrace()
{
    std::fflush(stdout);
    // Truncating does not move the offset; without the seek, the next write would leave a gap of
    // zero bytes before it.
    if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0)
        fail("cannot empty the trace");
}

}  // namespace harness
