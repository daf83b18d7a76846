// SPDX-License-Identifier: MIT
#include "report.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace harness {

std::vector<Logged> history;
bool child = false;

[[noreturn]] void fail(const char* format, ...)
{
    std::fprintf(stderr, "\n==== VelmorVault oracle: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n==== calls of this input%s:\n", child ? " (in the child that may lock the PIN)" : "");
    for (const Logged& l : history)
        std::fprintf(stderr, "  %s -> 0x%lX\n", l.name, static_cast<unsigned long>(l.rv));
    std::fflush(stderr);
    // Aborting, not exiting, makes libFuzzer treat the input as a crash; in the forked child the
    // signal also fails the parent's WIFEXITED test, so the parent reports as well.
    std::abort();
}

}  // namespace harness
