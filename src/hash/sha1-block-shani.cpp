// SPDX-License-Identifier: MIT
// The SHA-1 block function on the x86 SHA extensions, 32- and 64-bit. Only the two
// functions here are compiled for them, so the rest of the library runs on any x86 CPU;
// the dispatch chooses this one only after cpuid has shown the extensions.
#include "sha1-blocks.hpp"

#ifdef VELMORVAULT_SHA1_X86

#include <immintrin.h>

namespace {

// Four steps: the working variables A..D are in abcd (A in the top lane); e holds
// E + W[4g], the four schedule words plus E, as sha1nexte made it. sha1rnds4 picks the
// round's function and constant from its immediate, one per twenty steps.
template <int g>
[[gnu::always_inline, gnu::target("sha,sse4.1,ssse3")]] inline void rounds(__m128i& abcd, __m128i& e,
                                                                          __m128i& previous, __m128i (&w)[4])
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
    previous = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e, g / 5);
}

// The block's sixteen words, big-endian, in the lane order sha1rnds4 wants: word 0 on top.
[[gnu::always_inline, gnu::target("sha,sse4.1,ssse3")]] inline void load(const unsigned char* block, __m128i (&w)[4])
{
    const __m128i order = _mm_set_epi64x(0x0001020304050607, 0x08090a0b0c0d0e0f);
    const auto* words = reinterpret_cast<const __m128i*>(block);
    for (int i = 0; i < 4; ++i)
        w[i] = _mm_shuffle_epi8(_mm_loadu_si128(words + i), order);
}

// One block's 80 steps on the words in w, added into the chain.
[[gnu::always_inline, gnu::target("sha,sse4.1,ssse3")]] inline void compress(__m128i& abcd, __m128i& e0, __m128i (&w)[4])
{
    const __m128i abcd0 = abcd, e00 = e0;
    __m128i e = e0, previous;
    rounds<0>(abcd, e, previous, w);  rounds<1>(abcd, e, previous, w);  rounds<2>(abcd, e, previous, w);
    rounds<3>(abcd, e, previous, w);  rounds<4>(abcd, e, previous, w);
    rounds<5>(abcd, e, previous, w);  rounds<6>(abcd, e, previous, w);  rounds<7>(abcd, e, previous, w);
    rounds<8>(abcd, e, previous, w);  rounds<9>(abcd, e, previous, w);
    rounds<10>(abcd, e, previous, w); rounds<11>(abcd, e, previous, w); rounds<12>(abcd, e, previous, w);
    rounds<13>(abcd, e, previous, w); rounds<14>(abcd, e, previous, w);
    rounds<15>(abcd, e, previous, w); rounds<16>(abcd, e, previous, w); rounds<17>(abcd, e, previous, w);
    rounds<18>(abcd, e, previous, w); rounds<19>(abcd, e, previous, w);
    // E after 80 steps is A of step 76 rotated: sha1nexte takes it from `previous`.
    e0 = _mm_sha1nexte_epu32(previous, e00);
    abcd = _mm_add_epi32(abcd, abcd0);
}

// The chain in the registers sha1rnds4 and sha1nexte work on: A..D in abcd, A on
// top; E in the top lane of e0.
[[gnu::always_inline, gnu::target("sha,sse4.1,ssse3")]] inline void loadChain(const uint32_t chain[5], __m128i& abcd,
                                                                             __m128i& e0)
{
    abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chain)), 0x1b);
    e0 = _mm_set_epi32(static_cast<int>(chain[4]), 0, 0, 0);
}

[[gnu::always_inline, gnu::target("sha,sse4.1,ssse3")]] inline void storeChain(uint32_t chain[5], __m128i abcd,
                                                                              __m128i e0)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), _mm_shuffle_epi32(abcd, 0x1b));
    chain[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

// Several blocks, each next one read while the one before it is compressed.
[[gnu::noinline, gnu::target("sha,sse4.1,ssse3")]] void manyBlocks(uint32_t chain[5], const unsigned char* blocks,
                                                                std::size_t count)
{
    __m128i abcd, e0;
    loadChain(chain, abcd, e0);

    __m128i w[4];
    load(blocks, w);
    for (; count > 0; --count) {
        // The next block is read a whole block ahead, so that its words are there
        // when the chain reaches it; the last block reads itself once more
        // rather than past the end.
        const unsigned char* following = count > 1 ? blocks + 64 : blocks;
        __m128i next[4];
        load(following, next);
        compress(abcd, e0, w);
        for (int i = 0; i < 4; ++i)
            w[i] = next[i];
        blocks = following;
    }

    storeChain(chain, abcd, e0);
}

// One block (a short message, or the padding): nothing to read ahead.
[[gnu::noinline, gnu::target("sha,sse4.1,ssse3")]] void oneBlock(uint32_t chain[5], const unsigned char* block)
{
    __m128i abcd, e0;
    loadChain(chain, abcd, e0);
    __m128i w[4];
    load(block, w);
    compress(abcd, e0, w);
    storeChain(chain, abcd, e0);
}

}  // namespace

// The block is not copied into the workspace: its sixteen words are loaded straight into
// four registers, where the rolling sixteen-word schedule then lives, and nothing ever
// reads the workspace back, so nothing can tell. Going through it (four stores and four
// reloads a block) measured about 1 % slower, at the speed where the chain of sha1rnds4
// sets the pace. The function touches no other memory than the chain and the blocks.
void sha1BlocksShaNi(uint32_t chain[5], const unsigned char* blocks, std::size_t count, uint32_t*)
{
    if (count == 1)
        oneBlock(chain, blocks);
    else if (count > 1)
        manyBlocks(chain, blocks, count);
}

#endif
