// SPDX-License-Identifier: MIT
// The trace: a line for each call while DEBUG is set, where VELMORVAULT_TRACE says.
#include "velmorvault/internal.hpp"
#include "velmorvault/platform.hpp"

#include <atomic>
#include <cstring>

using namespace token;

namespace {

// A path in VELMORVAULT_TRACE that could not be opened has been reported.
std::atomic<bool> reported{false};

}  // namespace

void token::trace(const char* text, const char* tail)
{
    if (setting(Setting::debug) == nullptr)
        return;
    const char* to = setting(Setting::trace);
    if (to != nullptr && std::strcmp(to, "off") == 0)
        return;
    char line[320];
    (void)formatText(line, sizeof line, "VelmorVault: %s%s\n", text, tail);
    const std::size_t size = std::strlen(line);
    if (to == nullptr || *to == '\0') {
        writeStream(1, line, size);
    } else if (std::strcmp(to, "stderr") == 0) {
        writeStream(2, line, size);
    } else if (!appendToFile(to, line, size) && !reported.exchange(true)) {
        char report[400];
        (void)formatText(report, sizeof report,
                         "VelmorVault: VELMORVAULT_TRACE: cannot open %.240s to append the trace to; its lines are "
                         "dropped\n",
                         to);
        writeStream(2, report, std::strlen(report));
    }
}
