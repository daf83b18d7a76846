// SPDX-License-Identifier: MIT
// The calls: each function list slot's arguments, the guard class the harness
// holds it to, and the call itself.
#pragma once

#include "arguments.hpp"

namespace harness {

// One call through the function list: reads the slot's arguments from the
// input, makes the call inside run() and returns its answer.
CK_RV dispatch(unsigned op, Call& c);

}  // namespace harness
