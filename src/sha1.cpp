// SPDX-License-Identifier: MIT
// SHA-1 (FIPS 180-1): the primitives, the portable block function, and the choice,
// made once per process, between it and the one for the CPU's SHA extensions
// (sha1-shani.cpp). Whole blocks are compressed straight from the caller's data;
// every compression works in the one process-wide `workspace`.
#include "sha1.hpp"

#include <velmorvault/digest.h>

#include "bitcount.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#ifdef VELMORVAULT_SHA1_SHANI
#include <cpuid.h>
#endif

static_assert(sizeof(sha1ctx) == 92);
static_assert(offsetof(sha1ctx, chain) == 0);
static_assert(offsetof(sha1ctx, bitcount) == 20);
static_assert(offsetof(sha1ctx, block) == 28);
static_assert(std::is_trivially_copyable_v<sha1ctx>);

namespace {

// FIPS 180-1 section 7: H0..H4.
constexpr uint32_t initial[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

// K(t) for steps 0-19, 20-39, 40-59 and 60-79.
constexpr uint32_t K[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

// The message schedule of the block being compressed, sixteen words deep: FIPS 180-1
// section 8, where W[t] takes the place of W[t - 16]. Shared by all contexts, which is
// why no two SHA-1 operations may run at once.
alignas(16) uint32_t workspace[16];
static_assert(sizeof workspace == 64);

// Four schedule words; the compiler maps the operations on them to the host's vector
// instructions, or to plain ones where it has none.
typedef uint32_t Words4 __attribute__((vector_size(16)));  // the spelling g++ and clang share

constexpr void storeBig(unsigned char* p, uint32_t w)
{
    p[0] = static_cast<unsigned char>(w >> 24);
    p[1] = static_cast<unsigned char>(w >> 16);
    p[2] = static_cast<unsigned char>(w >> 8);
    p[3] = static_cast<unsigned char>(w);
}

// Rewrites `block` keeping its first `keep` bytes, with 0x80 at `mark` (64: none),
// zeros elsewhere and, if given, the 64-bit `length` big-endian in its last eight
// bytes. Sixteen bytes at a time, each written by one store, so that a block
// function reading sixteen bytes at a time gets them forwarded from the store
// instead of waiting for smaller stores to reach the cache.
void padBlock(unsigned char* block, uint32_t keep, uint32_t mark, const uint64_t* length)
{
    typedef unsigned char Bytes16 __attribute__((vector_size(16)));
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
}

// f(t; B, C, D); Ch and Maj in their cheaper equivalent forms.
constexpr uint32_t Ch(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
constexpr uint32_t Parity(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
constexpr uint32_t Maj(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (d & (b | c)); }

// Schedule words 4g to 4g + 3, each replacing the word sixteen places back, in w, the
// schedule as four groups of four words, and in `ws`. Words 4g to 4g + 2 need only
// older words; the last one also needs word 4g, which is added in afterwards (rotation
// distributes over exclusive or).
template <int g>
[[gnu::always_inline]] inline void schedule(Words4 (&w)[4], uint32_t* ws)
{
    const Words4 w16 = w[g % 4], w12 = w[(g + 1) % 4], w8 = w[(g + 2) % 4], w4 = w[(g + 3) % 4];
    const Words4 zero = {};
    const Words4 w14 = __builtin_shufflevector(w16, w12, 2, 3, 4, 5);
    const Words4 w3 = __builtin_shufflevector(w4, zero, 1, 2, 3, 4);
    Words4 x = w16 ^ w14 ^ w8 ^ w3;
    x = (x << 1) | (x >> 31);
    const Words4 first = __builtin_shufflevector(x, zero, 4, 4, 4, 0);
    x ^= (first << 1) | (first >> 31);
    w[g % 4] = x;
    std::memcpy(ws + 4 * (g % 4), &x, sizeof x);
}

// Step t, with the five working variables renamed instead of moved: the new A is
// written into e and the rotated B stays in b, so the caller passes the variables one
// place further round for the next step. The step number is a template argument so
// that the schedule index and the round's function and constant are fixed. Before
// steps 16, 20, ... 76 the next four schedule words are made.
template <int t>
[[gnu::always_inline]] inline void step(uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e,
                                        Words4 (&w)[4], uint32_t* ws)
{
    constexpr int round = t / 20;
    if constexpr (t >= 16 && t % 4 == 0)
        schedule<t / 4>(w, ws);
    uint32_t f;
    if constexpr (round == 0)
        f = Ch(b, c, d);
    else if constexpr (round == 2)
        f = Maj(b, c, d);
    else
        f = Parity(b, c, d);
    // A is the word the previous step has just made: it comes in last.
    e += ws[t & 15] + K[round] + f + std::rotl(a, 5);
    b = std::rotl(b, 30);
}

void blocksPortable(uint32_t chain[5], const unsigned char* blocks, size_t count, uint32_t ws[16])
{
    uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3], e = chain[4];
    for (; count > 0; --count, blocks += 64) {
        // The block is copied into the workspace as sixteen big-endian words, and
        // the schedule is made from the same words in registers.
        Words4 w[4];
        for (int i = 0; i < 4; ++i) {
            std::memcpy(&w[i], blocks + 16 * i, 16);
            if constexpr (std::endian::native == std::endian::little)
                w[i] = w[i] << 24 | (w[i] << 8 & 0xff0000) | (w[i] >> 8 & 0xff00) | w[i] >> 24;
            std::memcpy(ws + 4 * i, &w[i], 16);
        }
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;

        step<0>(a, b, c, d, e, w, ws);  step<1>(e, a, b, c, d, w, ws);  step<2>(d, e, a, b, c, w, ws);  step<3>(c, d, e, a, b, w, ws);  step<4>(b, c, d, e, a, w, ws);
        step<5>(a, b, c, d, e, w, ws);  step<6>(e, a, b, c, d, w, ws);  step<7>(d, e, a, b, c, w, ws);  step<8>(c, d, e, a, b, w, ws);  step<9>(b, c, d, e, a, w, ws);
        step<10>(a, b, c, d, e, w, ws); step<11>(e, a, b, c, d, w, ws); step<12>(d, e, a, b, c, w, ws); step<13>(c, d, e, a, b, w, ws); step<14>(b, c, d, e, a, w, ws);
        step<15>(a, b, c, d, e, w, ws); step<16>(e, a, b, c, d, w, ws); step<17>(d, e, a, b, c, w, ws); step<18>(c, d, e, a, b, w, ws); step<19>(b, c, d, e, a, w, ws);

        step<20>(a, b, c, d, e, w, ws); step<21>(e, a, b, c, d, w, ws); step<22>(d, e, a, b, c, w, ws); step<23>(c, d, e, a, b, w, ws); step<24>(b, c, d, e, a, w, ws);
        step<25>(a, b, c, d, e, w, ws); step<26>(e, a, b, c, d, w, ws); step<27>(d, e, a, b, c, w, ws); step<28>(c, d, e, a, b, w, ws); step<29>(b, c, d, e, a, w, ws);
        step<30>(a, b, c, d, e, w, ws); step<31>(e, a, b, c, d, w, ws); step<32>(d, e, a, b, c, w, ws); step<33>(c, d, e, a, b, w, ws); step<34>(b, c, d, e, a, w, ws);
        step<35>(a, b, c, d, e, w, ws); step<36>(e, a, b, c, d, w, ws); step<37>(d, e, a, b, c, w, ws); step<38>(c, d, e, a, b, w, ws); step<39>(b, c, d, e, a, w, ws);

        step<40>(a, b, c, d, e, w, ws); step<41>(e, a, b, c, d, w, ws); step<42>(d, e, a, b, c, w, ws); step<43>(c, d, e, a, b, w, ws); step<44>(b, c, d, e, a, w, ws);
        step<45>(a, b, c, d, e, w, ws); step<46>(e, a, b, c, d, w, ws); step<47>(d, e, a, b, c, w, ws); step<48>(c, d, e, a, b, w, ws); step<49>(b, c, d, e, a, w, ws);
        step<50>(a, b, c, d, e, w, ws); step<51>(e, a, b, c, d, w, ws); step<52>(d, e, a, b, c, w, ws); step<53>(c, d, e, a, b, w, ws); step<54>(b, c, d, e, a, w, ws);
        step<55>(a, b, c, d, e, w, ws); step<56>(e, a, b, c, d, w, ws); step<57>(d, e, a, b, c, w, ws); step<58>(c, d, e, a, b, w, ws); step<59>(b, c, d, e, a, w, ws);

        step<60>(a, b, c, d, e, w, ws); step<61>(e, a, b, c, d, w, ws); step<62>(d, e, a, b, c, w, ws); step<63>(c, d, e, a, b, w, ws); step<64>(b, c, d, e, a, w, ws);
        step<65>(a, b, c, d, e, w, ws); step<66>(e, a, b, c, d, w, ws); step<67>(d, e, a, b, c, w, ws); step<68>(c, d, e, a, b, w, ws); step<69>(b, c, d, e, a, w, ws);
        step<70>(a, b, c, d, e, w, ws); step<71>(e, a, b, c, d, w, ws); step<72>(d, e, a, b, c, w, ws); step<73>(c, d, e, a, b, w, ws); step<74>(b, c, d, e, a, w, ws);
        step<75>(a, b, c, d, e, w, ws); step<76>(e, a, b, c, d, w, ws); step<77>(d, e, a, b, c, w, ws); step<78>(c, d, e, a, b, w, ws); step<79>(b, c, d, e, a, w, ws);

        a += a0;
        b += b0;
        c += c0;
        d += d0;
        e += e0;
    }
    chain[0] = a;
    chain[1] = b;
    chain[2] = c;
    chain[3] = d;
    chain[4] = e;
}

#ifdef VELMORVAULT_SHA1_SHANI
bool haveShaNi()
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_SSSE3) || !(ecx & bit_SSE4_1))
        return false;
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_SHA);
}
#endif

Sha1Blocks* choose()
{
#ifdef VELMORVAULT_SHA1_SHANI
    // VELMORVAULT_SHA1_PORTABLE is for the tests, which run their vectors once more with
    // it set, so that the portable function is checked on CPUs that would not use it.
    if (std::getenv("VELMORVAULT_SHA1_PORTABLE") == nullptr && haveShaNi())
        return sha1BlocksShaNi;
#endif
    return blocksPortable;
}

Sha1Blocks resolve;

// The block function of this process: the first compression makes the choice.
Sha1Blocks* SHA1Transform = resolve;

void resolve(uint32_t chain[5], const unsigned char* blocks, size_t count, uint32_t ws[16])
{
    SHA1Transform = choose();
    SHA1Transform(chain, blocks, count, ws);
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
            SHA1Transform(context->chain, context->block, 1, workspace);
        }
        if (const uint32_t whole = (len - i) / 64; whole > 0) {
            SHA1Transform(context->chain, data + i, whole, workspace);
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
        SHA1Transform(context->chain, context->block, 1, workspace);
        padBlock(context->block, 0, 64, &length);
    } else {
        padBlock(context->block, n, n, &length);
    }
    SHA1Transform(context->chain, context->block, 1, workspace);

    if (digest != nullptr)
        for (int i = 0; i < 5; ++i)
            storeBig(digest + 4 * i, context->chain[i]);
}
