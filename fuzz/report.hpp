// SPDX-License-Identifier: MIT
// What this input did, for the report of a check that fails.
#pragma once

#include "library.hpp"

#include <vector>

namespace harness {

struct Logged {
    const char* name;
    CK_RV rv;
};
// The calls of this input so far, with their answers.
extern std::vector<Logged> history;

extern bool child;  // this process is the child that runs a locking call

// Reports a failed check with the calls of this input, and aborts.
[[noreturn]] void fail(const char* format, ...);

}  // namespace harness
