// SPDX-License-Identifier: MIT
// The portable SHA-1 block function: the message schedule in vectors of four words,
// which the compiler maps to the host's vector unit. On x86 the same source is built a
// second time, for AVX2, BMI1 and BMI2.
#include "sha1-blocks.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace {

// K(t) for steps 0-19, 20-39, 40-59 and 60-79.
constexpr uint32_t K[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

// Four schedule words; the compiler maps the operations on them to the host's vector
// instructions, or to plain ones where it has none.
typedef uint32_t Words4 __attribute__((vector_size(16)));  // the spelling g++ and clang share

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

}  // namespace

void sha1BlocksPortable(uint32_t chain[5], const unsigned char* data, size_t count, uint32_t ws[16])
{
    blocks<false>(chain, data, count, ws);
}

#ifdef VELMORVAULT_SHA1_X86
// rorx, andn, pshufb and the three-operand vector forms take out most of the moves and
// of the byte swapping.
[[gnu::target("avx2,bmi,bmi2")]] void sha1BlocksAvx2(uint32_t chain[5], const unsigned char* data, size_t count,
                                                      uint32_t ws[16])
{
    blocks<true>(chain, data, count, ws);
}
#endif
