// SPDX-License-Identifier: MIT
// MD5 (RFC 1321). A block is gathered in the context's own `block`, turned there
// into host-order words and compressed from it; on little-endian hosts, where the
// message words are host-order words as they lie, whole blocks are compressed
// straight from the caller's data.
#include <velmorvault/digest.h>

#include "bitcount.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

static_assert(sizeof(md5ctx) == 88);
static_assert(offsetof(md5ctx, chain) == 0);
static_assert(offsetof(md5ctx, bitcount) == 16);
static_assert(offsetof(md5ctx, block) == 24);
static_assert(std::is_trivially_copyable_v<md5ctx>);

namespace {

// RFC 1321 section 3.3: A, B, C, D.
constexpr uint32_t initial[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// T[i] = floor(2^32 * abs(sin(i + 1))), RFC 1321 section 3.4; a round per group.
constexpr uint32_t T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,

    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,

    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,

    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Which message word step i reads, a round per row.
constexpr unsigned char X[64] = {
    0, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
    1, 6,  11, 0,  5,  10, 15, 4,  9,  14, 3,  8,  13, 2,  7,  12,
    5, 8,  11, 14, 1,  4,  7,  10, 13, 0,  3,  6,  9,  12, 15, 2,
    0, 7,  14, 5,  12, 3,  10, 1,  8,  15, 6,  13, 4,  11, 2,  9,
};

// Rotation amounts; within a round they repeat every four steps.
constexpr int S[4][4] = {
    {7, 12, 17, 22},
    {5, 9, 14, 20},
    {4, 11, 16, 23},
    {6, 10, 15, 21},
};

// Step i: a = b + ((a + fun(b, c, d) + x[X[i]] + T[i]) <<< s). The step number is a
// template argument so that every table lookup folds into a constant.
//
// b is the word the previous step has just made, so the step's latency is what
// hangs off b: a + x + T, and every term of the function that reads only c and d,
// are summed while b is still being computed. G is (b & d) + (c & ~d), the two terms
// being disjoint, so only one AND and one add follow b; F and I need two operations.
template <int i>
[[gnu::always_inline]] inline void step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d,
                                        const unsigned char* block)
{
    constexpr int round = i / 16;
    uint32_t x;
    std::memcpy(&x, block + 4 * X[i], 4);
    uint32_t t = a + x + T[i];
    uint32_t f;
    if constexpr (round == 0) {
        f = ((c ^ d) & b) ^ d;
    } else if constexpr (round == 1) {
        t += c & ~d;
        f = b & d;
    } else if constexpr (round == 2) {
        f = (c ^ d) ^ b;
    } else {
        f = (b | ~d) ^ c;
    }
    a = b + std::rotl(t + f, S[round][i % 4]);
}

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "mixed-endian hosts are not supported");

// Turns k little-endian 4-byte groups at buf into host-order words in place; on a
// little-endian host they already are.
void byteReverse(unsigned char* buf, unsigned k)
{
    if constexpr (std::endian::native == std::endian::big) {
        for (unsigned n = 0; n < k; ++n, buf += 4) {
            const uint32_t w = uint32_t{buf[0]} | uint32_t{buf[1]} << 8 |
                               uint32_t{buf[2]} << 16 | uint32_t{buf[3]} << 24;
            std::memcpy(buf, &w, 4);
        }
    }
}

// Compresses `count` consecutive blocks of sixteen host-order words each; the chain
// stays in registers from one block to the next.
void MD5Transform(uint32_t chain[4], const unsigned char* words, size_t count)
{
    uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3];
    for (; count > 0; --count, words += 64) {
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
        const unsigned char* x = words;

        step<0>(a, b, c, d, x);  step<1>(d, a, b, c, x);  step<2>(c, d, a, b, x);  step<3>(b, c, d, a, x);
        step<4>(a, b, c, d, x);  step<5>(d, a, b, c, x);  step<6>(c, d, a, b, x);  step<7>(b, c, d, a, x);
        step<8>(a, b, c, d, x);  step<9>(d, a, b, c, x);  step<10>(c, d, a, b, x); step<11>(b, c, d, a, x);
        step<12>(a, b, c, d, x); step<13>(d, a, b, c, x); step<14>(c, d, a, b, x); step<15>(b, c, d, a, x);

        step<16>(a, b, c, d, x); step<17>(d, a, b, c, x); step<18>(c, d, a, b, x); step<19>(b, c, d, a, x);
        step<20>(a, b, c, d, x); step<21>(d, a, b, c, x); step<22>(c, d, a, b, x); step<23>(b, c, d, a, x);
        step<24>(a, b, c, d, x); step<25>(d, a, b, c, x); step<26>(c, d, a, b, x); step<27>(b, c, d, a, x);
        step<28>(a, b, c, d, x); step<29>(d, a, b, c, x); step<30>(c, d, a, b, x); step<31>(b, c, d, a, x);

        step<32>(a, b, c, d, x); step<33>(d, a, b, c, x); step<34>(c, d, a, b, x); step<35>(b, c, d, a, x);
        step<36>(a, b, c, d, x); step<37>(d, a, b, c, x); step<38>(c, d, a, b, x); step<39>(b, c, d, a, x);
        step<40>(a, b, c, d, x); step<41>(d, a, b, c, x); step<42>(c, d, a, b, x); step<43>(b, c, d, a, x);
        step<44>(a, b, c, d, x); step<45>(d, a, b, c, x); step<46>(c, d, a, b, x); step<47>(b, c, d, a, x);

        step<48>(a, b, c, d, x); step<49>(d, a, b, c, x); step<50>(c, d, a, b, x); step<51>(b, c, d, a, x);
        step<52>(a, b, c, d, x); step<53>(d, a, b, c, x); step<54>(c, d, a, b, x); step<55>(b, c, d, a, x);
        step<56>(a, b, c, d, x); step<57>(d, a, b, c, x); step<58>(c, d, a, b, x); step<59>(b, c, d, a, x);
        step<60>(a, b, c, d, x); step<61>(d, a, b, c, x); step<62>(c, d, a, b, x); step<63>(b, c, d, a, x);

        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    chain[0] = a;
    chain[1] = b;
    chain[2] = c;
    chain[3] = d;
}

// Compresses `block`, which must already hold host-order words.
inline void compressBlock(md5ctx* context)
{
    MD5Transform(context->chain, context->block, 1);
}

} // namespace

[[gnu::visibility("default")]] void MD5Init(md5ctx* context)
{
    std::memcpy(context->chain, initial, sizeof initial);
    context->bitcount[0] = 0;
    context->bitcount[1] = 0;
}

[[gnu::visibility("default")]] void MD5Update(md5ctx* context, const unsigned char* data, uint32_t len)
{
    if (len == 0)
        return;

    uint32_t n = countBits(context->bitcount, len);

    if (n > 0) {
        const uint32_t room = 64 - n;
        if (len < room) {
            std::memcpy(context->block + n, data, len);
            return;
        }
        std::memcpy(context->block + n, data, room);
        byteReverse(context->block, 16);
        compressBlock(context);
        data += room;
        len -= room;
    }
    if constexpr (std::endian::native == std::endian::little) {
        // The caller's little-endian words are already host-order words, so converting
        // a copy in `block` would give the same words: compress them where they lie.
        MD5Transform(context->chain, data, len / 64);
        data += len & ~63u;
        len &= 63;
    } else {
        for (; len >= 64; data += 64, len -= 64) {
            std::memcpy(context->block, data, 64);
            byteReverse(context->block, 16);
            compressBlock(context);
        }
    }
    std::memcpy(context->block, data, len);
}

[[gnu::visibility("default")]] void MD5Final(unsigned char* digest, md5ctx* context)
{
    uint32_t n = (context->bitcount[0] >> 3) & 0x3f;
    context->block[n++] = 0x80;

    if (n > 56) {
        std::memset(context->block + n, 0, 64 - n);
        byteReverse(context->block, 16);
        compressBlock(context);
        std::memset(context->block, 0, 56);
    } else {
        std::memset(context->block + n, 0, 56 - n);
    }

    byteReverse(context->block, 14);
    std::memcpy(context->block + 56, &context->bitcount[0], 4);
    std::memcpy(context->block + 60, &context->bitcount[1], 4);
    compressBlock(context);

    // The host-order chain goes out least significant byte first: the swap that reads a
    // little-endian group is its own inverse, so byteReverse also writes one.
    std::memcpy(digest, context->chain, 16);
    byteReverse(digest, 4);
}
