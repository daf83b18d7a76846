// SPDX-License-Identifier: MIT
// SHA-1 (FIPS 180-1). Whole blocks are compressed straight from the caller's data;
// every compression works in the one process-wide `workspace`.
#include <velmorvault/digest.h>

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

// K(t) for steps 0-19, 20-39, 40-59 and 60-79.
constexpr uint32_t K[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

// The message schedule of the block being compressed, sixteen words deep: FIPS 180-1
// section 8, where W[t] takes the place of W[t - 16]. Shared by all contexts, which is
// why no two SHA-1 operations may run at once.
uint32_t workspace[16];
static_assert(sizeof workspace == 64);

// Written with shifts so that no host byte order is assumed; the compiler emits one
// load and, on little-endian hosts, one bswap.
constexpr uint32_t loadBig(const unsigned char* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

constexpr void storeBig(unsigned char* p, uint32_t w)
{
    p[0] = static_cast<unsigned char>(w >> 24);
    p[1] = static_cast<unsigned char>(w >> 16);
    p[2] = static_cast<unsigned char>(w >> 8);
    p[3] = static_cast<unsigned char>(w);
}

// f(t; B, C, D); Ch and Maj in their cheaper equivalent forms.
constexpr uint32_t Ch(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
constexpr uint32_t Parity(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
constexpr uint32_t Maj(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (d & (b | c)); }

// Step t, with the five working variables renamed instead of moved: the new A is
// written into e and the rotated B stays in b, so the caller passes the variables one
// place further round for the next step. The step number is a template argument so
// that the schedule indices and the round's function and constant are fixed.
template <int t>
[[gnu::always_inline]] inline void step(uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e)
{
    constexpr int round = t / 20;
    uint32_t w;
    if constexpr (t < 16) {
        w = workspace[t];
    } else {
        uint32_t& s = workspace[t & 15];
        s = std::rotl(workspace[(t + 13) & 15] ^ workspace[(t + 8) & 15] ^ workspace[(t + 2) & 15] ^ s, 1);
        w = s;
    }
    uint32_t f;
    if constexpr (round == 0)
        f = Ch(b, c, d);
    else if constexpr (round == 2)
        f = Maj(b, c, d);
    else
        f = Parity(b, c, d);
    e += std::rotl(a, 5) + f + w + K[round];
    b = std::rotl(b, 30);
}

void SHA1Transform(uint32_t chain[5], const unsigned char block[64])
{
    for (int i = 0; i < 16; ++i)
        workspace[i] = loadBig(block + 4 * i);

    uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3], e = chain[4];

    step<0>(a, b, c, d, e);  step<1>(e, a, b, c, d);  step<2>(d, e, a, b, c);  step<3>(c, d, e, a, b);  step<4>(b, c, d, e, a);
    step<5>(a, b, c, d, e);  step<6>(e, a, b, c, d);  step<7>(d, e, a, b, c);  step<8>(c, d, e, a, b);  step<9>(b, c, d, e, a);
    step<10>(a, b, c, d, e); step<11>(e, a, b, c, d); step<12>(d, e, a, b, c); step<13>(c, d, e, a, b); step<14>(b, c, d, e, a);
    step<15>(a, b, c, d, e); step<16>(e, a, b, c, d); step<17>(d, e, a, b, c); step<18>(c, d, e, a, b); step<19>(b, c, d, e, a);

    step<20>(a, b, c, d, e); step<21>(e, a, b, c, d); step<22>(d, e, a, b, c); step<23>(c, d, e, a, b); step<24>(b, c, d, e, a);
    step<25>(a, b, c, d, e); step<26>(e, a, b, c, d); step<27>(d, e, a, b, c); step<28>(c, d, e, a, b); step<29>(b, c, d, e, a);
    step<30>(a, b, c, d, e); step<31>(e, a, b, c, d); step<32>(d, e, a, b, c); step<33>(c, d, e, a, b); step<34>(b, c, d, e, a);
    step<35>(a, b, c, d, e); step<36>(e, a, b, c, d); step<37>(d, e, a, b, c); step<38>(c, d, e, a, b); step<39>(b, c, d, e, a);

    step<40>(a, b, c, d, e); step<41>(e, a, b, c, d); step<42>(d, e, a, b, c); step<43>(c, d, e, a, b); step<44>(b, c, d, e, a);
    step<45>(a, b, c, d, e); step<46>(e, a, b, c, d); step<47>(d, e, a, b, c); step<48>(c, d, e, a, b); step<49>(b, c, d, e, a);
    step<50>(a, b, c, d, e); step<51>(e, a, b, c, d); step<52>(d, e, a, b, c); step<53>(c, d, e, a, b); step<54>(b, c, d, e, a);
    step<55>(a, b, c, d, e); step<56>(e, a, b, c, d); step<57>(d, e, a, b, c); step<58>(c, d, e, a, b); step<59>(b, c, d, e, a);

    step<60>(a, b, c, d, e); step<61>(e, a, b, c, d); step<62>(d, e, a, b, c); step<63>(c, d, e, a, b); step<64>(b, c, d, e, a);
    step<65>(a, b, c, d, e); step<66>(e, a, b, c, d); step<67>(d, e, a, b, c); step<68>(c, d, e, a, b); step<69>(b, c, d, e, a);
    step<70>(a, b, c, d, e); step<71>(e, a, b, c, d); step<72>(d, e, a, b, c); step<73>(c, d, e, a, b); step<74>(b, c, d, e, a);
    step<75>(a, b, c, d, e); step<76>(e, a, b, c, d); step<77>(d, e, a, b, c); step<78>(c, d, e, a, b); step<79>(b, c, d, e, a);

    chain[0] += a;
    chain[1] += b;
    chain[2] += c;
    chain[3] += d;
    chain[4] += e;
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

    uint32_t n = (context->bitcount[0] >> 3) & 0x3f;
    const uint32_t low = context->bitcount[0] + (len << 3);
    context->bitcount[1] += (len >> 29) + (low < context->bitcount[0] ? 1u : 0u);
    context->bitcount[0] = low;

    uint32_t i = 0;
    if (len >= 64 - n) {
        // With nothing pending the first block too is compressed where it lies.
        if (n > 0) {
            i = 64 - n;
            std::memcpy(context->block + n, data, i);
            SHA1Transform(context->chain, context->block);
        }
        for (; len - i >= 64; i += 64)
            SHA1Transform(context->chain, data + i);
        n = 0;
    }
    std::memcpy(context->block + n, data + i, len - i);
}

[[gnu::visibility("default")]] void SHA1Final(unsigned char* digest, sha1ctx* context)
{
    // The length is taken before the padding, which counts too.
    unsigned char length[8];
    storeBig(length, context->bitcount[1]);
    storeBig(length + 4, context->bitcount[0]);

    // One 0x80 byte, then in one call the zero bytes that bring the count to 448 mod 512:
    // the same count and blocks as feeding them one at a time.
    static constexpr unsigned char padding[64] = {0x80};
    SHA1Update(context, padding, 1);
    SHA1Update(context, padding + 1, ((448u - (context->bitcount[0] & 511u)) & 511u) / 8);
    SHA1Update(context, length, 8);

    if (digest != nullptr)
        for (int i = 0; i < 5; ++i)
            storeBig(digest + 4 * i, context->chain[i]);
}
