// SPDX-License-Identifier: MIT
// Every SHA-1 block function that this CPU runs, called directly from the test-only
// target (built from the library's own files) whatever the dispatch would choose: side
// by side on the same data, against OpenSSL where it is found, and the dispatch's choice
// against the CPU's features as GCC's runtime reads them.
#include "sha1-blocks.hpp"

#include "guardpage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "reference.hpp"

namespace {

using Bytes = std::vector<unsigned char>;
using Chain = std::vector<uint32_t>;

constexpr uint32_t initial[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

// Block counts: none, one (a short message, the padding), two, several, many.
constexpr size_t counts[] = {0, 1, 2, 3, 5, 8, 17, 100};
constexpr size_t maxCount = 100;
// Start addresses 0 to 32 bytes below a multiple of 64: every alignment of a 16- and a
// 32-byte load.
constexpr size_t misalignments = 33;

Bytes randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto& byte : b)
        byte = static_cast<unsigned char>(g() >> 24);
    return b;
}

// The last function of the table, the one that runs on any CPU: every other one is
// checked against it.
const Sha1BlockFunction& baseline() { return sha1blockfunctions[std::size(sha1blockfunctions) - 1]; }

// The blocks, their last byte `slack` bytes before the unreadable page, made
// read-only: a block function that reads past the blocks, or writes to them,
// faults. Null if that fails.
const unsigned char* placeReadOnly(vv::GuardPages& memory, const Bytes& bytes, size_t slack)
{
    if (bytes.size() + slack > memory.size() || !memory.readOnly(false))
        return nullptr;
    unsigned char* at = memory.end() - slack - bytes.size();
    std::copy(bytes.begin(), bytes.end(), at);
    return memory.readOnly(true) ? at : nullptr;
}

// Runs `f` with the chain at an address that is 4 mod 16, as it is inside a context in
// the saved operation state, between words that must stay.
Chain run(Sha1Blocks* f, const Chain& start, const unsigned char* blocks, size_t count)
{
    constexpr uint32_t untouched = 0x5a5a5a5a;
    alignas(16) uint32_t chain[8] = {untouched, start[0], start[1], start[2], start[3], start[4], untouched, untouched};
    f(chain + 1, blocks, count);
    EXPECT_EQ(chain[0], untouched);
    EXPECT_EQ(chain[6], untouched);
    return Chain(chain + 1, chain + 6);
}

class Sha1Block : public testing::TestWithParam<const Sha1BlockFunction*> {
protected:
    void SetUp() override
    {
        if (!GetParam()->runs())
            GTEST_SKIP() << "this CPU cannot run the " << GetParam()->name << " block function";
    }
    Sha1Blocks* const f = GetParam()->blocks;
};

// The same blocks from the same chain give the baseline's chain, at every count and
// alignment, with the blocks ending at an unreadable page.
TEST_P(Sha1Block, AgreesWithTheBaselineAtEveryCountAndAlignment)
{
    vv::GuardPages memory(64 * maxCount + misalignments);
    for (size_t count : counts)
        for (size_t slack = 0; slack < misalignments && !HasFailure(); ++slack) {
            SCOPED_TRACE(std::to_string(count) + " blocks, " + std::to_string(slack) + " bytes before the page's end");
            const auto seed = static_cast<uint32_t>(count * misalignments + slack);
            const Bytes data = randomBytes(64 * count, seed);
            const Chain start = {seed, 0xffffffff, 0x80000000, 0x7fffffff, ~seed};
            const unsigned char* at = placeReadOnly(memory, data, slack);
            ASSERT_NE(at, nullptr);
            const Chain expected = count == 0 ? start : run(baseline().blocks, start, data.data(), count);
            EXPECT_EQ(run(f, start, at, count), expected);
        }
}

// Blocks compressed in two calls give the chain of one call over both.
TEST_P(Sha1Block, ContinuesFromTheChainItLeft)
{
    const Bytes data = randomBytes(64 * 9, 9);
    const Chain start(initial, initial + 5);
    const Chain whole = run(f, start, data.data(), 9);
    for (size_t first : {size_t{1}, size_t{2}, size_t{8}})
        EXPECT_EQ(run(f, run(f, start, data.data(), first), data.data() + 64 * first, 9 - first), whole)
            << "split after " << first << " blocks";
}

#ifdef VELMORVAULT_HAVE_REFERENCE
// A message padded by hand into `count` blocks, compressed from the initial chain, gives
// OpenSSL's digest of the message.
TEST_P(Sha1Block, PaddedMessageGivesOpenSSLsDigest)
{
    for (size_t count : counts) {
        if (count == 0)
            continue;
        // The longest message that pads to `count` blocks, and the shortest: its 0x80
        // leaves no room for the length, which takes a block of its own.
        for (size_t length : {64 * count - 9, count > 1 ? 64 * count - 72 : 0}) {
            SCOPED_TRACE(std::to_string(length) + " bytes");
            Bytes padded = randomBytes(length, static_cast<uint32_t>(length));
            padded.push_back(0x80);
            padded.resize(64 * count - 8);
            for (int shift = 56; shift >= 0; shift -= 8)
                padded.push_back(static_cast<unsigned char>(uint64_t{8 * length} >> shift));
            ASSERT_EQ(padded.size(), 64 * count);

            const Bytes theirs = vv::referenceDigest(vv::Reference::sha1, padded.data(), length);
            ASSERT_EQ(theirs.size(), 20u);
            Chain expected;
            for (unsigned i = 0; i < 20; i += 4)
                expected.push_back(uint32_t{theirs[i]} << 24 | uint32_t{theirs[i + 1]} << 16 |
                                   uint32_t{theirs[i + 2]} << 8 | theirs[i + 3]);
            EXPECT_EQ(run(f, Chain(initial, initial + 5), padded.data(), count), expected);
        }
    }
}
#endif

std::string functionName(const testing::TestParamInfo<const Sha1BlockFunction*>& info) { return info.param->name; }

std::vector<const Sha1BlockFunction*> allFunctions()
{
    std::vector<const Sha1BlockFunction*> all;
    for (const Sha1BlockFunction& f : sha1blockfunctions)
        all.push_back(&f);
    return all;
}

INSTANTIATE_TEST_SUITE_P(Sha1Blocks, Sha1Block, testing::ValuesIn(allFunctions()), functionName);

// What each block function needs, fastest first, as this test knows it.
struct Needs {
    const char* name;
    bool runs;
};

std::vector<Needs> whatThisCpuRuns()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return {
        {"ShaNi", __builtin_cpu_supports("sha") && __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1")},
        {"Avx2Bmi", __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")},
        {"Portable", true},
    };
#else
    return {{"Portable", true}};
#endif
}

TEST(Sha1BlocksSha1Dispatch, EveryFunctionKnowsWhetherTheCpuRunsIt)
{
    const std::vector<Needs> needs = whatThisCpuRuns();
    ASSERT_EQ(needs.size(), std::size(sha1blockfunctions));
    for (size_t i = 0; i < needs.size(); ++i) {
        EXPECT_STREQ(sha1blockfunctions[i].name, needs[i].name);
        EXPECT_EQ(sha1blockfunctions[i].runs(), needs[i].runs) << needs[i].name;
    }
}

TEST(Sha1BlocksSha1Dispatch, ChoosesTheFastestFunctionTheCpuRuns)
{
    const std::vector<Needs> needs = whatThisCpuRuns();
    const auto fastest = std::find_if(needs.begin(), needs.end(), [](const Needs& n) { return n.runs; });
    ASSERT_NE(fastest, needs.end());
    EXPECT_STREQ(sha1Choice().name, fastest->name);
}

// The first compression of the process chooses, compresses, and leaves the choice in place.
TEST(Sha1BlocksSha1Dispatch, FirstCompressionInstallsTheChoice)
{
    const Bytes data = randomBytes(64 * 3, 3);
    const Chain start(initial, initial + 5);
    EXPECT_EQ(run(SHA1Transform.load(), start, data.data(), 3), run(baseline().blocks, start, data.data(), 3));
    EXPECT_EQ(SHA1Transform.load(), sha1Choice().blocks);
}

}  // namespace
