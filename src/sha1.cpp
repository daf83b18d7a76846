// SPDX-License-Identifier: MIT
// SHA-1 (FIPS 180-1): the primitives, the portable block function (on x86 built a
// second time, for AVX2 and BMI), and the choice, made once per process, among them
// and the one for the CPU's SHA extensions (sha1-shani.cpp). Whole blocks are compressed straight from the caller's data;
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
#include <utility>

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

typedef unsigned char Bytes16 __attribute__((vector_size(16)));

// Four big-endian words of the block, into w and `ws`. With pshufb (`avx2`) the byte
// order is one shuffle; without, the compiler makes a shuffle of many instructions, so
// the shifts.
template <bool avx2>
[[gnu::always_inline]] inline void loadBig(Words4& w, const unsigned char* p, uint32_t* ws)
{
    if constexpr (std::endian::native == std::endian::little && avx2) {
        Bytes16 x;
        std::memcpy(&x, p, 16);
        x = __builtin_shufflevector(x, x, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
        std::memcpy(&w, &x, 16);
    } else {
        std::memcpy(&w, p, 16);
        if constexpr (std::endian::native == std::endian::little)
            w = w << 24 | (w << 8 & 0xff0000) | (w >> 8 & 0xff00) | w >> 24;
    }
    std::memcpy(ws, &w, 16);
}

// Rewrites `block` keeping its first `keep` bytes, with 0x80 at `mark` (64: none),
// zeros elsewhere and, if given, the 64-bit `length` big-endian in its last eight
// bytes. Sixteen bytes at a time, each written by one store, so that a block
// function reading sixteen bytes at a time gets them forwarded from the store
// instead of waiting for smaller stores to reach the cache.
void padBlock(unsigned char* block, uint32_t keep, uint32_t mark, const uint64_t* length)
{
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

// Schedule words 4g to 4g + 3, each replacing the word sixteen places back, in w, the
// schedule as four groups of four words, and in `ws`. Words 4g to 4g + 2 need only
// older words; the last one also needs word 4g, whose share (rotation distributes over
// exclusive or) is that word's own input rotated by two. Only the group just made, w4,
// is on the path from one group to the next: shift, xor, the two rotations side by
// side, xor.
template <int g>
[[gnu::always_inline]] inline void schedule(Words4 (&w)[4], uint32_t* ws)
{
    const Words4 w16 = w[g % 4], w12 = w[(g + 1) % 4], w8 = w[(g + 2) % 4], w4 = w[(g + 3) % 4];
    const Words4 zero = {};
    const Words4 older = w16 ^ __builtin_shufflevector(w16, w12, 2, 3, 4, 5) ^ w8;
    const Words4 x = older ^ __builtin_shufflevector(w4, zero, 1, 2, 3, 4);
    const Words4 first = __builtin_shufflevector(x, zero, 4, 4, 4, 0);
    const Words4 y = ((x << 1) | (x >> 31)) ^ ((first << 2) | (first >> 30));
    w[g % 4] = y;
    std::memcpy(ws + 4 * (g % 4), &y, sizeof y);
}

// Step t, with the five working variables renamed instead of moved: the new A is
// written into e and the rotated B stays in b, so the caller passes the variables one
// place further round for the next step. The step number is a template argument so
// that the schedule index and the round's function and constant are fixed.
//
// A comes from the previous step and B from the one before, so E, W, K and f are
// summed first and rotl(A, 5) comes in last: a step's own path is the rotation and
// one addition, and B has two steps' time for f. Maj is C&D plus B&(C^D), which never
// share a bit, so that only one operation waits for B; with andn (`avx2`) Ch is B&C
// plus D&~B, otherwise D^(B&(C^D)).
template <int t, bool avx2>
[[gnu::always_inline]] inline void step(uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e,
                                        const uint32_t* ws)
{
    constexpr int round = t / 20;
    // Read back from `ws` as written: taken out of the vector registers instead, a
    // word costs two vector instructions and a transfer, a load costs nothing much.
    uint32_t s = e + static_cast<const volatile uint32_t*>(ws)[t & 15] + K[round];
    if constexpr (round == 0 && avx2)
        s += (d & ~b) + (b & c);
    else if constexpr (round == 0)
        s += d ^ (b & (c ^ d));
    else if constexpr (round == 2)
        s += (c & d) + (b & (c ^ d));
    else
        s += b ^ c ^ d;
    e = s + std::rotl(a, 5);
    b = std::rotl(b, 30);
}

// Four steps, t to t + 3, the variables renamed as step() describes; then the schedule
// group whose place in `ws` they have just freed, sixteen steps ahead of its use, so
// that the schedule's chain runs beside the rounds' instead of in front of them.
template <int t, bool avx2>
[[gnu::always_inline]] inline void four(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e,
                                        Words4 (&w)[4], uint32_t* ws)
{
    constexpr int r = t % 5;  // how far round the names have turned
    uint32_t* v[5] = {&a, &b, &c, &d, &e};
    step<t, avx2>(*v[(5 - r) % 5], *v[(6 - r) % 5], *v[(7 - r) % 5], *v[(8 - r) % 5], *v[(9 - r) % 5], ws);
    step<t + 1, avx2>(*v[(9 - r) % 5], *v[(5 - r) % 5], *v[(6 - r) % 5], *v[(7 - r) % 5], *v[(8 - r) % 5], ws);
    step<t + 2, avx2>(*v[(8 - r) % 5], *v[(9 - r) % 5], *v[(5 - r) % 5], *v[(6 - r) % 5], *v[(7 - r) % 5], ws);
    step<t + 3, avx2>(*v[(7 - r) % 5], *v[(8 - r) % 5], *v[(9 - r) % 5], *v[(5 - r) % 5], *v[(6 - r) % 5], ws);
    if constexpr (t / 4 + 4 < 20)
        schedule<t / 4 + 4>(w, ws);
}

template <int... g, bool avx2>
[[gnu::always_inline]] inline void rounds(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e,
                                          Words4 (&w)[4], uint32_t* ws, std::integer_sequence<int, g...>,
                                          std::bool_constant<avx2>)
{
    (four<4 * g, avx2>(a, b, c, d, e, w, ws), ...);
}

// The portable block function; `avx2` when built for AVX2, BMI1 and BMI2.
template <bool avx2>
[[gnu::always_inline]] inline void blocks(uint32_t chain[5], const unsigned char* data, size_t count,
                                          uint32_t ws[16])
{
    uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3], e = chain[4];
    for (; count > 0; --count, data += 64) {
        // The block is copied into the workspace as sixteen big-endian words, and
        // the schedule is made from the same words in registers.
        Words4 w[4];
        loadBig<avx2>(w[0], data, ws);
        loadBig<avx2>(w[1], data + 16, ws + 4);
        loadBig<avx2>(w[2], data + 32, ws + 8);
        loadBig<avx2>(w[3], data + 48, ws + 12);
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
        rounds(a, b, c, d, e, w, ws, std::make_integer_sequence<int, 20>(), std::bool_constant<avx2>());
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

// The baseline build, for any CPU of the architecture.
void blocksPortable(uint32_t chain[5], const unsigned char* data, size_t count, uint32_t ws[16])
{
    blocks<false>(chain, data, count, ws);
}

#ifdef VELMORVAULT_SHA1_SHANI
// The same source for x86 CPUs with AVX2, BMI1 and BMI2: rorx, andn, pshufb and the
// three-operand vector forms take out most of the moves and of the byte swapping.
[[gnu::target("avx2,bmi,bmi2")]] void blocksAvx2(uint32_t chain[5], const unsigned char* data, size_t count,
                                                  uint32_t ws[16])
{
    blocks<true>(chain, data, count, ws);
}

bool haveShaNi()
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_SSSE3) || !(ecx & bit_SSE4_1))
        return false;
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_SHA);
}

bool haveAvx2Bmi()
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSXSAVE) || !(ecx & bit_AVX))
        return false;
    // The operating system must also save the vector registers' upper halves (XCR0).
    unsigned xcr0, high;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
    static_cast<void>(high);
    if ((xcr0 & 6) != 6)
        return false;
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_AVX2) && (ebx & bit_BMI) &&
           (ebx & bit_BMI2);
}
#endif

Sha1Blocks* choose()
{
#ifdef VELMORVAULT_SHA1_SHANI
    // VELMORVAULT_SHA1_PORTABLE is for the tests, which run their vectors once more with
    // it set (the fastest portable function this CPU runs) and once more with it set to
    // "baseline", so that every block function is checked on CPUs that would not use it.
    const char* portable = std::getenv("VELMORVAULT_SHA1_PORTABLE");
    if (portable == nullptr && haveShaNi())
        return sha1BlocksShaNi;
    if ((portable == nullptr || std::strcmp(portable, "baseline") != 0) && haveAvx2Bmi())
        return blocksAvx2;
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
