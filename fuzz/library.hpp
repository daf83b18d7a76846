// SPDX-License-Identifier: MIT
// The library the harness drives, linked in statically: the module, or with
// VELMORVAULT_FUZZ_FRONT=1 the front with the token inside it. Its internals
// are the token's (velmorvault/internal.hpp), which the oracle reads directly.
#pragma once

#include "velmorvault/internal.hpp"

#include <cstddef>

static_assert(sizeof(CK_ULONG) == 8, "the harness is built for the 64-bit ABI");

#ifndef VELMORVAULT_FUZZ_FRONT
#define VELMORVAULT_FUZZ_FRONT 0
#endif

namespace harness {

constexpr bool front = VELMORVAULT_FUZZ_FRONT;

// The library's function list, taken once when the fuzzer starts.
inline CK_FUNCTION_LIST* f = nullptr;

// A function's slot in the list, from 0 for C_Initialize: what a call's first
// byte names.
constexpr unsigned slotOf(std::size_t offset)
{
    return static_cast<unsigned>((offset - offsetof(CK_FUNCTION_LIST, C_Initialize)) / sizeof(void*));
}
constexpr unsigned nfunctions = slotOf(offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent)) + 1;
static_assert(nfunctions == 68);

}  // namespace harness
