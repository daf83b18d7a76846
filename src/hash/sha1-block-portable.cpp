// SPDX-License-Identifier: MIT
// The portable SHA-1 block function. The message schedule, in vectors of four words
// that the compiler maps to the host's vector unit, is made a block ahead: while the
// steps of one block run on their W + K, those of the next block are made and stored.
// On x86 the same source is built a second time, for AVX2, BMI1 and BMI2.
#include "sha1-blocks.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

// K(t) for steps 0-19, 20-39, 40-59 and 60-79.
constexpr uint32_t K[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

// Four schedule words; the compiler maps the operations on them to the host's vector
// instructions, or to plain ones where it has none.
typedef uint32_t Words4 __attribute__((vector_size(16)));  // the spelling g++ and clang share
typedef unsigned char Bytes16 __attribute__((vector_size(16)));

// What a block's steps do beside them: see four().
enum class Schedule { none, next, own };

// Four big-endian words at p. With pshufb (`avx2`) the byte order is one shuffle;
// without, the compiler makes a shuffle of many instructions, so the shifts.
template <bool avx2>
[[gnu::always_inline]] inline void loadBig(Words4& w, const unsigned char* p)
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
}

// Schedule group g (words 4g to 4g + 3) of the block at `block`, into w, the last eight
// groups, and W + K of each of its words into `sums`. Groups 0 to 3 are the block's own
// words.
//
// Words 16 to 31 are rotl(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16], 1): words 4g to 4g + 2
// need only older words; the last one also needs word 4g, whose share (rotation
// distributes over exclusive or) is that word's own input rotated by two. From word 32
// on, the same recurrence applied to itself gives rotl(W[t-6] ^ W[t-16] ^ W[t-28] ^
// W[t-32], 2), whose nearest word is six back: four words at once with nothing to mend,
// in about half the operations.
template <int g, bool avx2>
[[gnu::always_inline]] inline void prepare(Words4 (&w)[8], uint32_t* sums, const unsigned char* block)
{
    Words4 y;
    if constexpr (g < 4) {
        loadBig<avx2>(y, block + 16 * g);
    } else if constexpr (g < 8) {
        const Words4 w16 = w[(g - 4) % 8], w12 = w[(g - 3) % 8], w8 = w[(g - 2) % 8], w4 = w[(g - 1) % 8];
        const Words4 zero = {};
        const Words4 x = w16 ^ __builtin_shufflevector(w16, w12, 2, 3, 4, 5) ^ w8 ^
                         __builtin_shufflevector(w4, zero, 1, 2, 3, 4);
        const Words4 first = __builtin_shufflevector(x, zero, 4, 5, 6, 0);
        y = ((x << 1) | (x >> 31)) ^ ((first << 2) | (first >> 30));
    } else {
        const Words4 x = __builtin_shufflevector(w[(g - 2) % 8], w[(g - 1) % 8], 2, 3, 4, 5) ^ w[(g - 4) % 8] ^
                         w[(g - 7) % 8] ^ w[(g - 8) % 8];
        y = (x << 2) | (x >> 30);
    }
    w[g % 8] = y;
    const Words4 sum = y + K[g / 5];
    std::memcpy(sums + 4 * g, &sum, sizeof sum);
}

template <bool avx2, int... g>
[[gnu::always_inline]] inline void prepareAll(Words4 (&w)[8], uint32_t* sums, const unsigned char* block,
                                              std::integer_sequence<int, g...>)
{
    (prepare<g, avx2>(w, sums, block), ...);
}

// Step t, with the five working variables renamed instead of moved: the new A is
// written into e and the rotated B stays in b, so the caller passes the variables one
// place further round for the next step. The step number is a template argument so
// that the place of W(t) + K(t) and the round's function are fixed.
//
// A comes from the previous step and B from the one before, so E, W + K and f are
// summed first and rotl(A, 5) comes in last: a step's own path is the rotation and
// one addition, and B has two steps' time for f. Maj is C&D plus B&(C^D), which never
// share a bit, so that only one operation waits for B; with andn (`avx2`) Ch is B&C
// plus D&~B, otherwise D^(B&(C^D)).
template <int t, bool avx2, Schedule schedule>
[[gnu::always_inline]] inline void step(uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e,
                                        const uint32_t* sums)
{
    constexpr int round = t / 20;
    uint32_t s = e + (schedule == Schedule::own ? static_cast<const volatile uint32_t*>(sums)[t] : sums[t]);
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

// Four steps, t to t + 3, the variables renamed as step() describes, then a group of
// schedule, as `schedule` says.
//
// Schedule::next: group t / 4 of the `next` block, in the place of the sums that the
// four steps have just read. So the schedule's work runs beside the steps, and every
// step's sum is one stored a block before, which the compiler cannot take out of the
// registers that made it instead of loading it (a word would cost two vector
// instructions and a transfer; an addition from memory costs nothing much).
//
// Schedule::own, for a block on its own: its own group t / 4 + 4, sixteen steps ahead
// of its use, so that a single block need not wait for its whole schedule; its steps
// read their sums as volatile, so that they are loaded all the same.
template <int t, bool avx2, Schedule schedule>
[[gnu::always_inline]] inline void four(uint32_t (&v)[5], Words4 (&w)[8], uint32_t* sums, const unsigned char* block)
{
    constexpr int r = t % 5;  // how far round the names have turned
    step<t, avx2, schedule>(v[(5 - r) % 5], v[(6 - r) % 5], v[(7 - r) % 5], v[(8 - r) % 5], v[(9 - r) % 5], sums);
    step<t + 1, avx2, schedule>(v[(9 - r) % 5], v[(5 - r) % 5], v[(6 - r) % 5], v[(7 - r) % 5], v[(8 - r) % 5], sums);
    step<t + 2, avx2, schedule>(v[(8 - r) % 5], v[(9 - r) % 5], v[(5 - r) % 5], v[(6 - r) % 5], v[(7 - r) % 5], sums);
    step<t + 3, avx2, schedule>(v[(7 - r) % 5], v[(8 - r) % 5], v[(9 - r) % 5], v[(5 - r) % 5], v[(6 - r) % 5], sums);
    if constexpr (schedule == Schedule::next)
        prepare<t / 4, avx2>(w, sums, block);
    else if constexpr (schedule == Schedule::own && t / 4 + 4 < 20)
        prepare<t / 4 + 4, avx2>(w, sums, block);
}

// One block's 80 steps on its sums, added into the chain h, with the schedule work that
// `schedule` names (see four()) for `block`.
template <bool avx2, Schedule schedule, int... g>
[[gnu::always_inline]] inline void compress(uint32_t (&h)[5], Words4 (&w)[8], uint32_t* sums,
                                            const unsigned char* block, std::integer_sequence<int, g...>)
{
    uint32_t v[5] = {h[0], h[1], h[2], h[3], h[4]};
    (four<4 * g, avx2, schedule>(v, w, sums, block), ...);
    // Spelled out: as a loop, GCC makes vector code that takes the chain through memory.
    h[0] += v[0];
    h[1] += v[1];
    h[2] += v[2];
    h[3] += v[3];
    h[4] += v[4];
}

// Of several blocks, the schedule of the first is made before its steps, that of each
// later one during the steps of the block before it. A block on its own makes its own.
template <bool avx2>
[[gnu::always_inline]] inline void blocks(uint32_t chain[5], const unsigned char* data, size_t count)
{
    constexpr auto groups = std::make_integer_sequence<int, 20>();
    uint32_t h[5] = {chain[0], chain[1], chain[2], chain[3], chain[4]};
    alignas(16) uint32_t sums[80];
    Words4 w[8];
    if (count == 1) {
        prepareAll<avx2>(w, sums, data, std::make_integer_sequence<int, 4>());
        compress<avx2, Schedule::own>(h, w, sums, data, groups);
    } else if (count > 1) {
        prepareAll<avx2>(w, sums, data, groups);
        for (; count > 1; --count, data += 64)
            compress<avx2, Schedule::next>(h, w, sums, data + 64, groups);
        compress<avx2, Schedule::none>(h, w, sums, data, groups);
    }
    chain[0] = h[0];
    chain[1] = h[1];
    chain[2] = h[2];
    chain[3] = h[3];
    chain[4] = h[4];
}

}  // namespace

void sha1BlocksPortable(uint32_t chain[5], const unsigned char* data, size_t count)
{
    blocks<false>(chain, data, count);
}

#ifdef VELMORVAULT_SHA1_X86
// rorx, andn, pshufb and the three-operand vector forms take out most of the moves and
// of the byte swapping.
[[gnu::target("avx2,bmi,bmi2")]] void sha1BlocksAvx2(uint32_t chain[5], const unsigned char* data, size_t count)
{
    blocks<true>(chain, data, count);
}
#endif
