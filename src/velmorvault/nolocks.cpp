// SPDX-License-Identifier: MIT
// The module's locks: it has none, as it allows one thread at a time, so the
// schedule's lock is taken at once. The front has its own (src/front/).
#include "velmorvault/internal.hpp"

bool token::lockFaults()
{
    return true;
}

void token::unlockFaults() {}
