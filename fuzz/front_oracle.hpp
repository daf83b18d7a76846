// SPDX-License-Identifier: MIT
// The front's sessions after a call: the model advanced by what the call did,
// and every open session held against its model.
#pragma once

#include "arguments.hpp"
#include "oracle.hpp"
#include "trace.hpp"

namespace harness {

// Advances the model by what the call in slot `op` did and checks what it
// handed out: each session alone predicts its answers and results. First
// what the fault schedule decided (`d`, for a call whose guard passed) does,
// as the README's table of actions has it, and the answer that the fault, or
// the token out of its slot, gives the call instead of its own. Answers
// whether the fault changed the sessions, the login or the slot.
bool advance(unsigned op, const Call& c, const Decision& d, bool guardPassed, CK_RV rv);

// Every open session is what its model predicts, and a call left every
// session but the one it names exactly as it was.
void checkSessions(const Call& c, const Observed& before, const Observed& after);

}  // namespace harness
