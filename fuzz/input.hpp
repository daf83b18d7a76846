// SPDX-License-Identifier: MIT
// The fuzzer's input, read a byte at a time; an exhausted input reads as zero
// bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace harness {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : p(data), end(data + size) {}
    bool done() const { return p == end; }
    std::uint8_t byte() { return p == end ? 0 : *p++; }
    std::uint64_t u64()
    {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<std::uint64_t>(byte()) << (8 * i);
        return v;
    }
    void bytes(unsigned char* out, std::size_t n)
    {
        const std::size_t k = std::min(n, static_cast<std::size_t>(end - p));
        if (k > 0)
            std::memcpy(out, p, k);
        std::memset(out + k, 0, n - k);
        p += k;
    }

private:
    const std::uint8_t* p;
    const std::uint8_t* end;
};

}  // namespace harness
