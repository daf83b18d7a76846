// SPDX-License-Identifier: MIT
// Random numbers: the process's own srand/rand sequence, seeded with the first
// four bytes of the SHA-1 digest of the caller's seed.
#include "hex.hpp"
#include "module.hpp"
#include "vectors.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "reference.hpp"

using namespace vv;

namespace {

using Bytes = std::vector<unsigned char>;

void seed(CK_FUNCTION_LIST* f, const std::string& s)
{
    // The module refuses a null pointer even with length 0, so an empty seed is passed as a real
    // address with no bytes to read.
    static CK_BYTE none = 0;
    CK_BYTE* p = s.empty() ? &none : reinterpret_cast<CK_BYTE*>(const_cast<char*>(s.data()));
    EXPECT_RV(CKR_OK, f->C_SeedRandom(1, p, static_cast<CK_ULONG>(s.size())));
}

Bytes draw(CK_FUNCTION_LIST* f, std::size_t n)
{
    // One byte more than asked for, as a guard: a module that writes n + 1 bytes overwrites the
    // last 0xEE.
    Bytes out(n + 1, 0xEE);
    EXPECT_RV(CKR_OK, f->C_GenerateRandom(1, out.data(), static_cast<CK_ULONG>(n)));
    EXPECT_EQ(0xEE, out[n]) << "written past the buffer";
    out.pop_back();
    return out;
}

// What the behaviour promises: one rand() per byte, its low 8 bits, after srand(start).
Bytes sequence(unsigned start, std::size_t n)
{
    // This resets the very sequence the module draws from. Callers therefore take their draw first
    // and compute the expected bytes afterwards; within one EXPECT_EQ the order of the two would
    // be left to the compiler.
    std::srand(start);
    Bytes out(n);
    for (unsigned char& b : out)
        b = static_cast<unsigned char>(std::rand() & 0xFF);
    return out;
}

Bytes join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The first word of SHA-1("abc"), FIPS 180-1 appendix A.
constexpr unsigned abcword = 0xa9993e36;

}  // namespace

// ---- seeding -----------------------------------------------------------------

struct KnownSeed {
    const char* name;
    const char* seed;
    unsigned word;  // the first four bytes of its SHA-1 digest, most significant first
};

class Seeded : public Open, public ::testing::WithParamInterface<KnownSeed> {};

TEST_P(Seeded, DrawsFollowSrandOfTheDigestsFirstWord)
{
    seed(f, GetParam().seed);
    const Bytes drawn = draw(f, 64);
    EXPECT_EQ(sequence(GetParam().word, 64), drawn);
}

// The third seed has 56 bytes; with the padding byte and the 8 length bytes that makes 65, one
// more than a SHA-1 block.
INSTANTIATE_TEST_SUITE_P(
    Random, Seeded,
    ::testing::Values(KnownSeed{"Empty", "", 0xda39a3ee}, KnownSeed{"Abc", "abc", abcword},
                      KnownSeed{"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 0x84983e44}),
    [](const auto& info) { return std::string(info.param.name); });

#ifdef VELMORVAULT_HAVE_REFERENCE
using RandomOpen = Open;

TEST_F(RandomOpen, DrawsFollowTheSha1OfAnySeed)
{
    // Lengths 0 to 130 cross the places where the padding needs another block, 55 to 56 and 119 to
    // 120 bytes, and the block ends at 64 and 128.
    for (std::size_t n = 0; n <= 130; ++n) {
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; ++i)
            s[i] = static_cast<char>(i * 89 + n);
        const Bytes d = referenceDigest(Reference::sha1, s.data(), n);
        // An empty digest means the reference failed, and d[0] to d[3] below would then be out of
        // bounds.
        ASSERT_EQ(20u, d.size());
        // Widened before the shift, so a top byte of 0x80 or more does not run into the sign of an
        // int: a9 99 3e 36 gives 0xa9993e36.
        const unsigned word = unsigned{d[0]} << 24 | unsigned{d[1]} << 16 | unsigned{d[2]} << 8 | unsigned{d[3]};
        seed(f, s);
        const Bytes drawn = draw(f, 16);
        EXPECT_EQ(sequence(word, 16), drawn) << "seed length " << n;
    }
}
#endif

TEST_F(RandomOpen, SameSeedRestartsTheSameSequence)
{
    seed(f, "abc");
    const Bytes first = draw(f, 100);
    seed(f, "abd");
    const Bytes other = draw(f, 100);
    // Moves the sequence elsewhere, so the second "abc" can repeat the first only if it sets the
    // whole state.
    std::srand(12345);
    seed(f, "abc");
    const Bytes again = draw(f, 100);
    EXPECT_NE(first, other);
    EXPECT_EQ(first, again) << "an earlier seed or the application's srand carried over";
}

// ---- drawing -----------------------------------------------------------------

TEST_F(RandomOpen, TwoDrawsGiveTheBytesOfOne)
{
    const std::pair<std::size_t, std::size_t> splits[] = {{1, 1}, {7, 13}, {64, 1}, {100, 155}};
    for (const auto& [n, m] : splits) {
        seed(f, "abc");
        const Bytes a = draw(f, n);
        const Bytes b = draw(f, m);
        // Back to the start: the single draw must cover the same stretch as the two, for {7, 13}
        // the first 20 values.
        seed(f, "abc");
        EXPECT_EQ(draw(f, n + m), join(a, b)) << n << " + " << m;
    }
}

TEST_F(RandomOpen, ZeroLengthWritesAndDrawsNothing)
{
    seed(f, "abc");
    unsigned char buf[8];
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_RV(CKR_OK, f->C_GenerateRandom(1, buf, 0));
    EXPECT_EQ(Bytes(8, 0xEE), Bytes(buf, buf + sizeof buf));
    // Still the first 16 values after the seed, so the empty request used up no rand().
    const Bytes drawn = draw(f, 16);
    EXPECT_EQ(sequence(abcword, 16), drawn);
}

TEST_F(RandomOpen, NullPointersAreRefusedAndLeaveTheSequence)
{
    seed(f, "abc");
    const Snapshot before = snapshot(f);
    EXPECT_RV(CKR_DATA_INVALID, f->C_SeedRandom(1, nullptr, 0));
    EXPECT_RV(CKR_DATA_INVALID, f->C_SeedRandom(1, nullptr, 3));
    EXPECT_RV(CKR_DATA_INVALID, f->C_GenerateRandom(1, nullptr, 0));
    EXPECT_RV(CKR_DATA_INVALID, f->C_GenerateRandom(1, nullptr, 16));
    EXPECT_EQ(before, snapshot(f));
    const Bytes drawn = draw(f, 16);
    EXPECT_EQ(sequence(abcword, 16), drawn) << "a refused call reseeded or drew";
}

// The library never seeds on its own, and the application's own rand() draws
// from the same sequence.
TEST_F(RandomOpen, TheSequenceIsTheProcesss)
{
    // Here the expected bytes come first, and srand(2024) then rewinds for the module: 4 bytes, 1
    // value for the application, 4 bytes.
    const Bytes expected = sequence(2024, 9);
    std::srand(2024);
    ASSERT_RV(CKR_OK, f->C_CloseSession(1));
    ASSERT_RV(CKR_OK, f->C_Finalize(nullptr));
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
    CK_SESSION_HANDLE h = 0;
    ASSERT_RV(CKR_OK, f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    // draw() names session 1, so the session opened above must have been given that handle again.
    const Bytes a = draw(f, 4);
    const int own = std::rand();
    const Bytes b = draw(f, 4);
    EXPECT_EQ(Bytes(expected.begin(), expected.begin() + 4), a);
    EXPECT_EQ(expected[4], own & 0xFF);
    EXPECT_EQ(Bytes(expected.begin() + 5, expected.end()), b);
}

// ---- beside a digest ---------------------------------------------------------

struct Beside {
    const char* name;
    CK_MECHANISM_TYPE type;
    const KnownAnswer* vector;  // one of text, not repeated
    // Must not exceed the length of the text, or the rest passed to C_Digest wraps to a huge
    // count.
    std::size_t split;          // fed before the random calls
};

class BesideADigest : public Open, public ::testing::WithParamInterface<Beside> {};

TEST_P(BesideADigest, SeedingAndDrawingLeaveItUntouched)
{
    const Beside& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startDigest(f, 1, c.type));
    auto* msg = reinterpret_cast<CK_BYTE*>(const_cast<char*>(c.vector->text));
    ASSERT_RV(CKR_OK, f->C_DigestUpdate(1, msg, static_cast<CK_ULONG>(c.split)));
    const Snapshot before = snapshot(f);
    // Seeding takes a SHA-1 of its own, here over two blocks, which must not share state with the
    // digest in progress.
    seed(f, std::string(100, 'x'));
    draw(f, 32);
    EXPECT_EQ(before, snapshot(f));
    unsigned char out[20];
    CK_ULONG len = sizeof out;
    // Finishes the digest with the rest of the text, so the answer covers both pieces.
    ASSERT_RV(CKR_OK, f->C_Digest(1, msg + c.split, static_cast<CK_ULONG>(std::strlen(c.vector->text) - c.split), out, &len));
    EXPECT_EQ(c.vector->expected, hex(out, len));
}

INSTANTIATE_TEST_SUITE_P(
    Random, BesideADigest,
    ::testing::Values(Beside{"Md5", CKM_MD5, &knownAnswer("Md5MessageDigest"), 5},
                      Beside{"Sha1", CKM_SHA_1, &knownAnswer("Sha1TwoBlocks"), 30}),
    [](const auto& info) { return std::string(info.param.name); });
