// SPDX-License-Identifier: MIT
// SHA-1 (FIPS 180-1): the primitives. Whole blocks are compressed straight from the
// caller's data by the block function that the dispatch chose for this CPU.
#include <velmorvault/digest.h>

#include "bitcount.hpp"
#include "sha1-blocks.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

static_assert(sizeof(sha1ctx) == 92);
static_assert(offsetof(sha1ctx, chain) == 0);
static_assert(offsetof(sha1ctx, bitcount) == 20);
static_assert(offsetof(sha1ctx, block) == 28);
static_assert(std::is_trivially_copyable_v<sha1ctx>);

namespace {

// FIPS 180-1 section 7: H0..H4.
constexpr uint32_t initial[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

constexpr void storeBig(unsigned char* p, uint32_t w)
{
    p[0] = static_cast<unsigned char>(w >> 24);
    p[1] = static_cast<unsigned char>(w >> 16);
    p[2] = static_cast<unsigned char>(w >> 8);
    p[3] = static_cast<unsigned char>(w);
}

typedef unsigned char Bytes16 __attribute__((vector_size(16)));

// Rewrites `block` keeping its first `keep` bytes, with 0x80 at `mark` (64: none),
// zeros elsewhere and, if given, the 64-bit `length` big-endian in its last eight
// bytes. Sixteen bytes at a time, each written by one store, so that a block
// function reading sixteen bytes at a time gets them forwarded from the store
// instead of waiting for smaller stores to reach the cache. Where the build has no
// sixteen-byte registers the compiler would spell each vector operation out byte by byte,
// so there it is plain stores.
void padBlock(unsigned char* block, uint32_t keep, uint32_t mark, const uint64_t* length)
{
#if !defined(__SSE2__) && !defined(__ARM_NEON)
    std::memset(block + keep, 0, 64 - keep);
    if (mark < 64)
        block[mark] = 0x80;
    if (length != nullptr)
        for (uint32_t i = 0; i < 8; ++i)
            block[56 + i] = static_cast<unsigned char>(*length >> (56 - 8 * i));
#else
    typedef uint64_t Words2 __attribute__((vector_size(16)));
    constexpr Bytes16 lanes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const Bytes16 keeps = Bytes16{} + static_cast<unsigned char>(keep);
    const Bytes16 marks = Bytes16{} + static_cast<unsigned char>(mark);
    for (uint32_t at = 0; at < 64; at += 16) {
        const Bytes16 index = lanes + static_cast<unsigned char>(at);
        Bytes16 v;
        std::memcpy(&v, block + at, 16);
        v = (v & reinterpret_cast<Bytes16>(index < keeps)) | (reinterpret_cast<Bytes16>(index == marks) & 0x80);
        if (at == 48 && length != nullptr) {
            const uint64_t big = std::endian::native == std::endian::little ? __builtin_bswap64(*length) : *length;
            const Words2 tail = {0, big};
            v |= reinterpret_cast<Bytes16>(tail);
        }
        std::memcpy(block + at, &v, 16);
    }
#endif
}

} // namespace

[[gnu::visibility("default")]] void SHA1Init(sha1ctx* context)
{
    std::memcpy(context->chain, initial, sizeof initial);
    context->bitcount[0] = 0;
    context->bitcount[1] = 0;
}

[[gnu::visibility("default")]] void SHA1Update(sha1ctx* context, const unsigned char* data, uint32_t len)
{
    if (len == 0)
        return;

    uint32_t n = countBits(context->bitcount, len);

    uint32_t i = 0;
    if (len >= 64 - n) {
        // With nothing pending the first block too is compressed where it lies.
        if (n > 0) {
            i = 64 - n;
            std::memcpy(context->block + n, data, i);
            SHA1Transform.load(std::memory_order_relaxed)(context->chain, context->block, 1);
        }
        if (const uint32_t whole = (len - i) / 64; whole > 0) {
            SHA1Transform.load(std::memory_order_relaxed)(context->chain, data + i, whole);
            i += 64 * whole;
        }
        n = 0;
    }
    std::memcpy(context->block + n, data + i, len - i);
}

[[gnu::visibility("default")]] void SHA1Final(unsigned char* digest, sha1ctx* context)
{
    // The length is taken before the padding, which counts too.
    const uint64_t length = uint64_t{context->bitcount[1]} << 32 | context->bitcount[0];

    // The 0x80 byte, the zero bytes that bring the count to 448 mod 512, and the
    // length, laid into the block at once: the same count, blocks and block contents
    // as feeding them to SHA1Update one by one.
    const uint32_t n = (context->bitcount[0] >> 3) & 0x3f;
    const uint32_t padding = (n < 56 ? 64 : 128) - n;
    const uint32_t low = context->bitcount[0] + 8 * padding;
    context->bitcount[1] += low < context->bitcount[0] ? 1u : 0u;
    context->bitcount[0] = low;

    if (n >= 56) {
        padBlock(context->block, n, n, nullptr);
        SHA1Transform.load(std::memory_order_relaxed)(context->chain, context->block, 1);
        padBlock(context->block, 0, 64, &length);
    } else {
        padBlock(context->block, n, n, &length);
    }
    SHA1Transform.load(std::memory_order_relaxed)(context->chain, context->block, 1);

    if (digest != nullptr)
        for (int i = 0; i < 5; ++i)
            storeBig(digest + 4 * i, context->chain[i]);
}
