// SPDX-License-Identifier: MIT
// The six digest primitives, called through the library's exports, on the SHA-1 block
// function that the CPU selects (sha1_blocks_test.cpp checks every one of them).
#include "guardpage.hpp"
#include "hex.hpp"
#include "vectors.hpp"

#include <velmorvault/digest.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "reference.hpp"

namespace {

using namespace vv;
using Bytes = std::vector<unsigned char>;

// Reproducible bytes that are not all alike (xorshift32).
Bytes pattern(size_t n, uint32_t seed = 0x9e3779b9)
{
    Bytes b(n);
    for (auto& byte : b) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        byte = static_cast<unsigned char>(seed >> 24);
    }
    return b;
}

// Room for either context, so that one test body serves both algorithms.
union Context {
    md5ctx md5;
    sha1ctx sha1;
};

struct Algorithm {
    const char* name;
    size_t digestSize;
    size_t contextSize;
    size_t chainWords;
    const uint32_t* initialChain; // as the standard gives it
    void (*init)(Context&);
    void (*update)(Context&, const unsigned char*, uint32_t);
    void (*finish)(unsigned char*, Context&);
    uint32_t* (*chain)(Context&);
    uint32_t* (*bitcount)(Context&);
    unsigned char* (*block)(Context&);
#ifdef VELMORVAULT_HAVE_REFERENCE
    Reference reference;
#endif
};

const Algorithm md5 = {
    .name = "MD5",
    .digestSize = 16,
    .contextSize = sizeof(md5ctx),
    .chainWords = 4,
    .initialChain = md5Initial,
    .init = [](Context& c) { MD5Init(&c.md5); },
    .update = [](Context& c, const unsigned char* data, uint32_t len) { MD5Update(&c.md5, data, len); },
    .finish = [](unsigned char* digest, Context& c) { MD5Final(digest, &c.md5); },
    .chain = [](Context& c) { return c.md5.chain; },
    .bitcount = [](Context& c) { return c.md5.bitcount; },
    .block = [](Context& c) { return c.md5.block; },
#ifdef VELMORVAULT_HAVE_REFERENCE
    .reference = Reference::md5,
#endif
};

const Algorithm sha1 = {
    .name = "SHA1",
    .digestSize = 20,
    .contextSize = sizeof(sha1ctx),
    .chainWords = 5,
    .initialChain = sha1Initial,
    .init = [](Context& c) { SHA1Init(&c.sha1); },
    .update = [](Context& c, const unsigned char* data, uint32_t len) { SHA1Update(&c.sha1, data, len); },
    .finish = [](unsigned char* digest, Context& c) { SHA1Final(digest, &c.sha1); },
    .chain = [](Context& c) { return c.sha1.chain; },
    .bitcount = [](Context& c) { return c.sha1.bitcount; },
    .block = [](Context& c) { return c.sha1.block; },
#ifdef VELMORVAULT_HAVE_REFERENCE
    .reference = Reference::sha1,
#endif
};

// Failures name the algorithm instead of dumping its bytes.
void PrintTo(const Algorithm* a, std::ostream* os) { *os << a->name; }

std::string finishHex(const Algorithm& a, Context& c)
{
    unsigned char digest[20];
    a.finish(digest, c);
    return hex(digest, a.digestSize);
}

// How a message is cut into Update calls. The borders fall where the pending count
// reaches the places that matter: 55 (0x80 and length still fit), 56 to 63 (Final needs
// two blocks), 64 (a full block), 65 (one byte past it).
enum class Feed { whole, byteByByte, cutsAtBorders, piecesOfBorderSizes };
constexpr Feed allFeeds[] = {Feed::whole, Feed::byteByByte, Feed::cutsAtBorders, Feed::piecesOfBorderSizes};
constexpr size_t borders[] = {55, 56, 63, 64, 65};

const char* feedName(Feed f)
{
    switch (f) {
    case Feed::whole: return "whole";
    case Feed::byteByByte: return "byte by byte";
    case Feed::cutsAtBorders: return "cut at offsets 55, 56, 63, 64, 65";
    case Feed::piecesOfBorderSizes: return "pieces of 55, 56, 63, 64, 65 bytes in turn";
    }
    return "?";
}

// The lengths of the Update calls that carry `length` bytes.
std::vector<size_t> pieces(Feed feed, size_t length)
{
    std::vector<size_t> sizes;
    switch (feed) {
    case Feed::whole:
        sizes.push_back(length);
        break;
    case Feed::byteByByte:
        sizes.assign(length, 1);
        break;
    case Feed::cutsAtBorders: {
        size_t at = 0;
        for (size_t cut : borders)
            if (cut < length) {
                sizes.push_back(cut - at);
                at = cut;
            }
        sizes.push_back(length - at);
        break;
    }
    case Feed::piecesOfBorderSizes:
        for (size_t at = 0, i = 0; at < length; ++i) {
            const size_t n = std::min(borders[i % std::size(borders)], length - at);
            sizes.push_back(n);
            at += n;
        }
        break;
    }
    return sizes;
}

void feed(const Algorithm& a, Context& c, const unsigned char* data, size_t length, Feed how)
{
    for (size_t n : pieces(how, length)) {
        a.update(c, data, static_cast<uint32_t>(n));
        data += n;
    }
}

std::string digest(const Algorithm& a, const unsigned char* data, size_t length, Feed how = Feed::whole)
{
    Context c;
    a.init(c);
    feed(a, c, data, length, how);
    return finishHex(a, c);
}

std::string digest(const Algorithm& a, const Bytes& message, Feed how = Feed::whole)
{
    return digest(a, message.data(), message.size(), how);
}

#ifdef VELMORVAULT_HAVE_REFERENCE
std::string referenceHex(const Algorithm& a, const unsigned char* data, size_t length)
{
    const Bytes out = referenceDigest(a.reference, data, length);
    return out.empty() ? "the reference failed" : hex(out.data(), out.size());
}
#endif

// What a context holds that matters: chain, bitcount and the pending bytes.
Bytes observable(const Algorithm& a, Context& c)
{
    Bytes b(a.chainWords * 4 + 8 + (a.bitcount(c)[0] / 8) % 64);
    std::memcpy(b.data(), a.chain(c), a.chainWords * 4);
    std::memcpy(b.data() + a.chainWords * 4, a.bitcount(c), 8);
    std::memcpy(b.data() + a.chainWords * 4 + 8, a.block(c), b.size() - a.chainWords * 4 - 8);
    return b;
}

// The bytes placed right before the unreadable page and made read-only, so that
// a write to them faults too; null if that fails.
const unsigned char* placeReadOnly(GuardPages& guard, const Bytes& bytes)
{
    if (!guard.readOnly(false))
        return nullptr;
    const unsigned char* at = guard.place(bytes.data(), bytes.size());
    return at != nullptr && guard.readOnly(true) ? at : nullptr;
}

const Algorithm& algorithmOf(Hash h)
{
    return h == Hash::md5 ? md5 : sha1;
}

// ---------------------------------------------------------------------------------
// The standards' own vectors.

std::string rowName(const testing::TestParamInfo<KnownAnswer>& info) { return info.param.name; }

class Standard : public testing::TestWithParam<KnownAnswer> {};

TEST_P(Standard, EveryFeedGivesTheStandardDigest)
{
    const KnownAnswer& k = GetParam();
    const Bytes m = messageOf(k);
    for (Feed f : allFeeds)
        EXPECT_EQ(digest(algorithmOf(k.hash), m, f), k.expected) << feedName(f);
}

// The copy is taken at several places, then the original and the copy are fed the rest
// in turns, piece by piece, and both are finished.
TEST_P(Standard, ContextCopiedMidMessageFinishesLikeTheOriginal)
{
    const KnownAnswer& k = GetParam();
    const Algorithm& a = algorithmOf(k.hash);
    const Bytes m = messageOf(k);
    for (size_t cut : {size_t{0}, size_t{1}, size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{65},
                       m.size() / 2, m.size()}) {
        if (cut > m.size())
            continue;
        SCOPED_TRACE("copied after " + std::to_string(cut) + " bytes");
        Context original, copy;
        a.init(original);
        a.update(original, m.data(), static_cast<uint32_t>(cut));
        std::memset(&copy, 0xcc, sizeof copy);
        std::memcpy(&copy, &original, a.contextSize);

        const unsigned char* rest = m.data() + cut;
        for (size_t n : pieces(Feed::piecesOfBorderSizes, m.size() - cut)) {
            a.update(original, rest, static_cast<uint32_t>(n));
            a.update(copy, rest, static_cast<uint32_t>(n));
            rest += n;
        }
        EXPECT_EQ(finishHex(a, copy), k.expected);
        EXPECT_EQ(finishHex(a, original), k.expected);
    }
}

// The vectors placed so that their last byte is the last readable one.
TEST_P(Standard, MessageEndingAtAnUnreadablePage)
{
    const KnownAnswer& k = GetParam();
    const Bytes m = messageOf(k);
    GuardPages guard(m.size());
    ASSERT_TRUE(guard.ok());
    const unsigned char* at = placeReadOnly(guard, m);
    ASSERT_NE(at, nullptr);
    for (Feed f : allFeeds)
        EXPECT_EQ(digest(algorithmOf(k.hash), at, m.size(), f), k.expected) << feedName(f);
}

INSTANTIATE_TEST_SUITE_P(Primitives, Standard, testing::ValuesIn(knownAnswers), rowName);

std::vector<KnownAnswer> sha1Answers()
{
    std::vector<KnownAnswer> rows;
    for (const auto& k : knownAnswers)
        if (k.hash == Hash::sha1)
            rows.push_back(k);
    return rows;
}

class Sha1Final : public testing::TestWithParam<KnownAnswer> {};

// With a null digest the hash is still computed: chain holds H0..H4 as numbers, and
// bitcount the message with its padding, a whole number of blocks.
TEST_P(Sha1Final, NullDigestLeavesTheHashInChain)
{
    const KnownAnswer& k = GetParam();
    const Bytes m = messageOf(k);
    Context c;
    SHA1Init(&c.sha1);
    SHA1Update(&c.sha1, m.data(), static_cast<uint32_t>(m.size()));
    SHA1Final(nullptr, &c.sha1);

    std::string chain;
    for (uint32_t h : c.sha1.chain) {
        const unsigned char be[4] = {static_cast<unsigned char>(h >> 24), static_cast<unsigned char>(h >> 16),
                                     static_cast<unsigned char>(h >> 8), static_cast<unsigned char>(h)};
        chain += hex(be, 4);
    }
    EXPECT_EQ(chain, k.expected);

    const uint64_t padded = (8 * uint64_t{m.size()} + 8 + 64 + 511) / 512 * 512;
    EXPECT_EQ(c.sha1.bitcount[0], static_cast<uint32_t>(padded));
    EXPECT_EQ(c.sha1.bitcount[1], static_cast<uint32_t>(padded >> 32));
}

INSTANTIATE_TEST_SUITE_P(Primitives, Sha1Final, testing::ValuesIn(sha1Answers()), rowName);

// ---------------------------------------------------------------------------------
// Behaviour shared by both algorithms.

class Primitive : public testing::TestWithParam<const Algorithm*> {
protected:
    const Algorithm& a = *GetParam();
};

std::string algorithmName(const testing::TestParamInfo<const Algorithm*>& info) { return info.param->name; }

constexpr size_t maxLength = 200; // past three blocks, so every pending count occurs

// Init on a context full of leftovers starts a new message and does not touch block.
TEST_P(Primitive, InitSetsTheStandardStartAndLeavesBlock)
{
    Context c;
    std::memset(&c, 0xa5, sizeof c);
    a.init(c);
    EXPECT_EQ(std::vector<uint32_t>(a.chain(c), a.chain(c) + a.chainWords),
              std::vector<uint32_t>(a.initialChain, a.initialChain + a.chainWords));
    EXPECT_EQ(a.bitcount(c)[0], 0u);
    EXPECT_EQ(a.bitcount(c)[1], 0u);
    EXPECT_EQ(Bytes(a.block(c), a.block(c) + 64), Bytes(64, 0xa5));

    const Bytes m = pattern(100);
    EXPECT_EQ(finishHex(a, c), digest(a, m.data(), 0));
    a.init(c);
    a.update(c, m.data(), static_cast<uint32_t>(m.size()));
    EXPECT_EQ(finishHex(a, c), digest(a, m));
}

// The documented layout: bitcount is eight times the bytes taken in, and the bytes not yet
// compressed sit at the start of block in message order, whatever the calls were.
TEST_P(Primitive, CountAndPendingBytesFollowTheMessage)
{
    const Bytes m = pattern(maxLength);
    for (size_t length = 0; length <= maxLength && !HasFailure(); ++length)
        for (Feed f : allFeeds) {
            SCOPED_TRACE(std::to_string(length) + " bytes fed " + feedName(f));
            Context c;
            a.init(c);
            feed(a, c, m.data(), length, f);
            EXPECT_EQ(a.bitcount(c)[0], 8 * length);
            EXPECT_EQ(a.bitcount(c)[1], 0u);
            const size_t n = length % 64;
            EXPECT_EQ(hex(a.block(c), n), hex(m.data() + length - n, n));
        }
}

// The pointer of the empty Update is unreadable, so reading it would crash the test.
TEST_P(Primitive, EmptyUpdateChangesNothing)
{
    GuardPages guard(1);
    ASSERT_TRUE(guard.ok());
    const Bytes m = pattern(maxLength);
    constexpr size_t lengths[] = {0, 1, 55, 56, 63, 64, 65, 127, 128, 129};
    for (size_t length : lengths) {
        SCOPED_TRACE(std::to_string(length) + " bytes before");
        Context c;
        a.init(c);
        a.update(c, m.data(), static_cast<uint32_t>(length));
        const Bytes before = observable(a, c);
        a.update(c, guard.end(), 0);
        EXPECT_EQ(hex(observable(a, c)), hex(before));
    }
}

TEST_P(Primitive, EveryTwoPartSplitAgreesWithOneCall)
{
    const Bytes m = pattern(maxLength);
    for (size_t length = 0; length <= maxLength && !HasFailure(); ++length) {
        const std::string whole = digest(a, m.data(), length);
        for (size_t split = 0; split <= length; ++split) {
            Context c;
            a.init(c);
            a.update(c, m.data(), static_cast<uint32_t>(split));
            a.update(c, m.data() + split, static_cast<uint32_t>(length - split));
            EXPECT_EQ(finishHex(a, c), whole) << length << " bytes split at " << split;
        }
    }
}

// Every length up to the border, with the data right before an unreadable, read-only page:
// Update may neither read past the message nor write to it.
TEST_P(Primitive, InputEndingAtAnUnreadablePage)
{
    GuardPages guard(maxLength);
    ASSERT_TRUE(guard.ok());
    for (size_t length = 0; length <= maxLength && !HasFailure(); ++length) {
        const Bytes m = pattern(length, static_cast<uint32_t>(length + 1));
        const unsigned char* at = placeReadOnly(guard, m);
        ASSERT_NE(at, nullptr);
        const std::string expected = digest(a, m);
        for (Feed f : allFeeds)
            EXPECT_EQ(digest(a, at, length, f), expected) << length << " bytes fed " << feedName(f);
    }
}

#ifdef VELMORVAULT_HAVE_REFERENCE
TEST_P(Primitive, EveryFeedAgreesWithOpenSSL)
{
    const Bytes m = pattern(maxLength);
    for (size_t length = 0; length <= maxLength && !HasFailure(); ++length) {
        const std::string expected = referenceHex(a, m.data(), length);
        for (Feed f : allFeeds)
            EXPECT_EQ(digest(a, m.data(), length, f), expected) << length << " bytes fed " << feedName(f);
    }
}
#endif

// One Update of 2^30 - 1 bytes after 69: 8 * len wraps the low word, so the high word takes
// both len >> 29 and the carry. The same bytes in 1 MiB pieces wrap it in a small Update
// instead. Both must count 8 * (2^30 + 68) bits and give one digest.
TEST_P(Primitive, LongUpdateCountsLikeSmallPieces)
{
    constexpr size_t head = 69;
    constexpr size_t longLength = (size_t{1} << 30) - 1;
    constexpr size_t total = head + longLength;
    constexpr size_t piece = size_t{1} << 20;

    // Untouched pages read as zeros without taking memory. A 32-bit process may
    // find no free stretch of address space this long.
    GuardPages memory(total);
    if (!memory.ok())
        GTEST_SKIP() << "no " << total << " bytes of address space in one piece";
    unsigned char* data = memory.begin();
    const Bytes ends = pattern(4096);
    std::copy(ends.begin(), ends.end(), data);
    std::copy(ends.begin(), ends.end(), data + total - ends.size());

    Context once, inPieces;
    a.init(once);
    a.update(once, data, head);
    a.update(once, data + head, static_cast<uint32_t>(longLength));

    a.init(inPieces);
    a.update(inPieces, data, head);
    for (size_t at = head; at < total; at += piece)
        a.update(inPieces, data + at, static_cast<uint32_t>(std::min(piece, total - at)));

    const uint64_t bits = 8 * uint64_t{total};
    EXPECT_EQ(a.bitcount(once)[0], static_cast<uint32_t>(bits));
    EXPECT_EQ(a.bitcount(once)[1], static_cast<uint32_t>(bits >> 32));
    EXPECT_EQ(a.bitcount(inPieces)[0], a.bitcount(once)[0]);
    EXPECT_EQ(a.bitcount(inPieces)[1], a.bitcount(once)[1]);

    const std::string digestOnce = finishHex(a, once);
    EXPECT_EQ(finishHex(a, inPieces), digestOnce);
#ifdef VELMORVAULT_HAVE_REFERENCE
    EXPECT_EQ(referenceHex(a, data, total), digestOnce);
#endif
}

INSTANTIATE_TEST_SUITE_P(Primitives, Primitive, testing::Values(&md5, &sha1), algorithmName);

} // namespace
