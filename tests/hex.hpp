// SPDX-License-Identifier: MIT
// Bytes as text for comparisons: lowercase hex, two digits a byte and nothing
// between, the form in which the standards print their digests. Standard C++
// only, so that the big-endian program can use it too.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vv {

inline std::string hex(const unsigned char* p, std::size_t n)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string hex(const std::vector<unsigned char>& b)
{
    return hex(b.data(), b.size());
}

}  // namespace vv
