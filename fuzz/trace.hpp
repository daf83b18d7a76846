// SPDX-License-Identifier: MIT
// The trace and the fault schedule of a program. Stdout is a file of the
// harness's, emptied for every input, so that each call's trace can be read
// back: with DEBUG set, each call prints exactly its one trace line, and
// nothing is printed without it.
#pragma once

#include "input.hpp"
#include "library.hpp"

#include <cstddef>

namespace harness {

// Where the trace ends now.
std::size_t traceMark();

// What the fault schedule decided for a call, as its trace line says.
struct Decision {
    bool decided = false;
    Action action = Action::rv;
    CK_RV code = CKR_OK;  // rv's
};

// Checks the call's trace: its one line, and, when the fault schedule decided
// the call, one more that names the call and its fault.
Decision checkTrace(const char* name, std::size_t mark, bool debug);

void emptyTrace();

// The fault schedule of a program: calls fail at random with codes that no
// guard answers, so that an injected answer is a refusal like any other and
// must change nothing. Its text is read afresh by every program.
constexpr CK_RV injected[] = {CKR_DEVICE_ERROR, CKR_GENERAL_ERROR, CKR_FUNCTION_FAILED, CKR_DEVICE_MEMORY};

// Reads the schedule from the input's next three bytes into VELMORVAULT_FAULTS:
// `seed=S; *=P% rv(CODE)`. With `actions`, two more terms from the next four
// bytes go before the rv term, each an action byte (mod 6: none, remove,
// insert, restart, logout, short) and a selector byte (0 to 100: that per
// cent; above: `@N`, N the byte less 100, counted at `*`).
void setSchedule(Input& in, bool actions);

}  // namespace harness
