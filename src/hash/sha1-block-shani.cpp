// SPDX-License-Identifier: MIT
// The SHA-1 block function on the x86 SHA extensions, 32- and 64-bit. Only the
// functions here are compiled for them, so the rest of the library runs on any x86 CPU;
// the dispatch chooses this one only after cpuid has shown the extensions.
#include "sha1-blocks.hpp"

#ifdef VELMORVAULT_SHA1_X86

#include <immintrin.h>

#include <utility>

namespace {

// The block's sixteen words, big-endian, in the lane order sha1rnds4 wants: word 0 on top.
[[gnu::always_inline, gnu::target("sha,sse4.1,ssse3")]] inline __m128i load(const unsigned char* words)
{
    const __m128i order = _mm_set_epi64x(0x0001020304050607, 0x08090a0b0c0d0e0f);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words)), order);
}

// Four steps: the working variables A..D are in abcd (A in the top lane); e holds
// E + W[4g], the four schedule words plus E, as sha1nexte made it. sha1rnds4 picks the
// round's function and constant from its immediate, one per twenty steps.
//
// With a `following` block, each of the last four groups, once no later step reads it,
// is loaded again with that block's words: the next block's words are there when the
// chain reaches it, in the registers this one leaves, so that the compression needs no
// more than eight vector registers (all that 32-bit x86 has).
template <int g>
[[gnu::always_inline, gnu::target("sha,sse4.1,ssse3")]] inline void rounds(__m128i& abcd, __m128i& e,
                                                                          __m128i& previous, __m128i (&w)[4],
                                                                          const unsigned char* following)
{
    // The schedule rolls in w: group h (words 4h..4h+3) replaces group h - 4, sixteen
    // words back, in the same register. Its three parts are made in the three groups
    // before h, each as soon as its inputs exist, so that none waits on the chain.
    constexpr int h3 = g + 3, h2 = g + 2, h1 = g + 1;  // the groups whose words are begun, continued, finished
    if constexpr (h3 >= 4 && h3 < 20)
        w[h3 % 4] = _mm_sha1msg1_epu32(w[h3 % 4], w[g % 4]);
    if constexpr (h2 >= 4 && h2 < 20)
        w[h2 % 4] = _mm_xor_si128(w[h2 % 4], w[g % 4]);
    if constexpr (g == 0)
        e = _mm_add_epi32(e, w[0]);
    else
        e = _mm_sha1nexte_epu32(previous, w[g % 4]);
    if constexpr (h1 >= 4 && h1 < 20)
        w[h1 % 4] = _mm_sha1msg2_epu32(w[h1 % 4], w[g % 4]);
    if constexpr (g >= 16)
        if (following != nullptr)
            w[g % 4] = load(following + 16 * (g - 16));
    previous = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e, g / 5);
}

template <int... g>
[[gnu::always_inline, gnu::target("sha,sse4.1,ssse3")]] inline void allRounds(__m128i& abcd, __m128i& e,
                                                                             __m128i& previous, __m128i (&w)[4],
                                                                             const unsigned char* following,
                                                                             std::integer_sequence<int, g...>)
{
    (rounds<g>(abcd, e, previous, w, following), ...);
}

// One block's 80 steps on the words in w, added into the chain; w then holds the
// words of `following`, if given.
[[gnu::always_inline, gnu::target("sha,sse4.1,ssse3")]] inline void compress(__m128i& abcd, __m128i& e0, __m128i (&w)[4],
                                                                            const unsigned char* following)
{
    // The chain as the block found it, for the sums at the end. With eight registers
    // (32-bit) something must live in memory, and left to itself the allocator puts the
    // chain there, a store and a load on its path from block to block: so these two are
    // kept there instead, as volatile.
#ifdef __x86_64__
    const __m128i before[2] = {abcd, e0};
#else
    volatile __m128i before[2] = {abcd, e0};
#endif
    __m128i e = e0, previous;
    allRounds(abcd, e, previous, w, following, std::make_integer_sequence<int, 20>());
    // E after 80 steps is A of step 76 rotated: sha1nexte takes it from `previous`.
    e0 = _mm_sha1nexte_epu32(previous, before[1]);
    abcd = _mm_add_epi32(abcd, before[0]);
}

// The chain in the registers sha1rnds4 and sha1nexte work on: A..D in abcd, A on
// top; E in the top lane of e0.
[[gnu::always_inline, gnu::target("sha,sse4.1,ssse3")]] inline void loadChain(const uint32_t chain[5], __m128i& abcd,
                                                                             __m128i& e0)
{
#ifdef __SSE2__
    abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chain)), 0x1b);
#else
    // A build without SSE2 writes the chain (SHA1Init, a restored state) four bytes at a
    // time, and a load of all sixteen would wait until those stores reach the cache,
    // which also keeps the next message from starting before this one ends. Read as
    // volatile, the words stay four loads of four bytes, which the stores forward.
    const volatile uint32_t* words = chain;
    abcd = _mm_set_epi32(static_cast<int>(words[0]), static_cast<int>(words[1]), static_cast<int>(words[2]),
                         static_cast<int>(words[3]));
#endif
    e0 = _mm_set_epi32(static_cast<int>(chain[4]), 0, 0, 0);
}

[[gnu::always_inline, gnu::target("sha,sse4.1,ssse3")]] inline void storeChain(uint32_t chain[5], __m128i abcd,
                                                                              __m128i e0)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), _mm_shuffle_epi32(abcd, 0x1b));
    chain[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

[[gnu::always_inline, gnu::target("sha,sse4.1,ssse3")]] inline void loadBlock(const unsigned char* block,
                                                                             __m128i (&w)[4])
{
    // Spelled out: as a loop, the 32-bit build keeps the words in memory.
    w[0] = load(block);
    w[1] = load(block + 16);
    w[2] = load(block + 32);
    w[3] = load(block + 48);
}

// Several blocks, each next one read while the one before it is compressed: with
// sixteen registers (64-bit) a whole block ahead, into four registers of its own; with
// eight, into the registers that the last four groups of the block before leave.
[[gnu::noinline, gnu::target("sha,sse4.1,ssse3")]] void manyBlocks(uint32_t chain[5], const unsigned char* blocks,
                                                                std::size_t count)
{
    __m128i abcd, e0, w[4];
    loadChain(chain, abcd, e0);
    loadBlock(blocks, w);
    for (; count > 1; --count) {
        blocks += 64;
#ifdef __x86_64__
        __m128i next[4];
        loadBlock(blocks, next);
        compress(abcd, e0, w, nullptr);
        for (int i = 0; i < 4; ++i)
            w[i] = next[i];
#else
        compress(abcd, e0, w, blocks);
#endif
    }
    compress(abcd, e0, w, nullptr);
    storeChain(chain, abcd, e0);
}

// One block (a short message, or the padding): nothing to read ahead.
[[gnu::noinline, gnu::target("sha,sse4.1,ssse3")]] void oneBlock(uint32_t chain[5], const unsigned char* block)
{
    __m128i abcd, e0, w[4];
    loadChain(chain, abcd, e0);
    loadBlock(block, w);
    compress(abcd, e0, w, nullptr);
    storeChain(chain, abcd, e0);
}

}  // namespace

// The block's sixteen words are loaded straight into four registers, where the rolling
// sixteen-word schedule then lives: going through memory (four stores and four reloads a
// block) measured about 1 % slower, at the speed where the chain of sha1rnds4 sets the pace.
void sha1BlocksShaNi(uint32_t chain[5], const unsigned char* blocks, std::size_t count)
{
    if (count == 1)
        oneBlock(chain, blocks);
    else if (count > 1)
        manyBlocks(chain, blocks, count);
}

#endif
