// SPDX-License-Identifier: MIT
#include "trace.hpp"

#include "report.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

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

bool checkTrace(const char* name, std::size_t mark, bool debug)
{
    char expected[64] = "";
    if (debug)
        std::snprintf(expected, sizeof expected, "VelmorVault: %s()\n", name);
    const std::size_t length = std::strlen(expected);
    // Should the file have shrunk below the mark, this unsigned difference wraps to a huge number,
    // which the size test below refuses.
    const std::size_t printed = traceMark() - mark;
    // Zero-filled and read to at most 255 bytes, so the text stays terminated for the string
    // functions below. pread leaves the write offset where it was.
    char got[256] = "";
    if (printed < length || printed >= sizeof got ||
        pread(STDOUT_FILENO, got, printed, static_cast<off_t>(mark)) != static_cast<ssize_t>(printed) ||
        std::memcmp(got, expected, length) != 0)
        fail("%s printed %zu bytes where its trace is \"%.*s\"", name, printed, static_cast<int>(length) - 1,
             expected);
    if (printed == length)
        return false;
    // "VelmorVault: C_Name() call N...: rv(...)\n", the fault's line.
    char fault[64];
    std::snprintf(fault, sizeof fault, "VelmorVault: %s() call ", name);
    const char* line = got + length;
    const std::size_t rest = printed - length;
    // At least one byte is left here, so rest - 1 is in range. The last byte must be the only
    // newline, which makes it exactly one line.
    if (std::strncmp(line, fault, std::strlen(fault)) != 0 || line[rest - 1] != '\n' ||
        std::memchr(line, '\n', rest - 1) != nullptr || std::strstr(line, ": rv(") == nullptr)
        fail("%s printed \"%.*s\" after its trace line, not its fault's", name, static_cast<int>(rest), line);
    return true;
}

void setSchedule(Input& in)
{
    char text[96];
    const unsigned seed = in.byte();
    const unsigned percent = in.byte() % 101;
    const CK_RV code = injected[in.byte() % std::size(injected)];
    std::snprintf(text, sizeof text, "seed=%u; *=%u%% rv(0x%lX)", seed, percent, static_cast<unsigned long>(code));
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
