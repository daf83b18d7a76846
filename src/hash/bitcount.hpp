// SPDX-License-Identifier: MIT
// Inside the md5 and sha1 units: the bit count both digests keep alike.
#pragma once

#include <cstdint>

// Adds 8 * len to the 64-bit count `bitcount` (low word first), carrying into
// the high word, and returns the number of bytes that were pending before: 0 to 63.
inline std::uint32_t countBits(std::uint32_t (&bitcount)[2], std::uint32_t len)
{
    const std::uint32_t pending = (bitcount[0] >> 3) & 0x3f;
    const std::uint32_t low = bitcount[0] + (len << 3);
    bitcount[1] += (len >> 29) + (low < bitcount[0] ? 1u : 0u);
    bitcount[0] = low;
    return pending;
}
