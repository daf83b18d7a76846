// SPDX-License-Identifier: MIT
// Message digesting: the standards' vectors fed every way a caller can, the
// size negotiation, the states of the operation, and save and resume.
#include "guardpage.hpp"
#include "hex.hpp"
#include "module.hpp"
#include "vectors.hpp"

#include <climits>
#include <cstdint>
#include <string>
#include <tuple>

#include "reference.hpp"

using namespace vv;

namespace {

using Bytes = std::vector<unsigned char>;

// Checks the digest functions of a PKCS #11 function list, working in session 1 throughout. Each
// row of a table of ways carries a message from C_DigestInit to its digest, and the tests compare
// the result with the known answers and, where the build has one, with a reference implementation.
// The later suites bring a digest to a known point, make a call, and compare snapshots of the
// library's state before and after. Finishing that digest then shows that nothing was lost or
// taken in twice. Every digest, feedDigest or finish needs an active operation, from startDigest
// or from a restored state.
struct Mechanism {
    // Becomes part of the parameterised test names, so it may hold letters and digits only.
    const char* name;
    CK_MECHANISM_TYPE type;
    CK_ULONG length;
    const char* abc;  // the digest of "abc"
};

const Mechanism md5 = {"Md5", CKM_MD5, 16, knownAnswer("Md5Abc").expected};
const Mechanism sha1 = {"Sha1", CKM_SHA_1, 20, knownAnswer("Sha1Abc").expected};
// Copies md5 and sha1, so it has to stand below them: within one file such objects are initialised
// from top to bottom.
const Mechanism mechanisms[] = {md5, sha1};

// Bytes from..to of b.
Bytes part(const Bytes& b, std::size_t from, std::size_t to)
{
    // The byte at `to` is left out: part(buf, 0, 16) gives bytes 0 to 15. It needs from <= to <=
    // b.size().
    return Bytes(b.data() + from, b.data() + to);
}

// Hashes n more bytes on top of whatever the active digest has already taken in, and ends the
// operation. The output buffer has exactly the digest's length, so a successful call always
// completes and never stops at a size negotiation.
Bytes digest(CK_FUNCTION_LIST* f, const Mechanism& m, const unsigned char* p, std::size_t n)
{
    Bytes out(m.length);
    // Goes in as the room in the buffer and comes back as the bytes written, which is why it is
    // checked after the call.
    CK_ULONG len = static_cast<CK_ULONG>(out.size());
    EXPECT_RV(CKR_OK, f->C_Digest(1, dataIn(p), static_cast<CK_ULONG>(n), out.data(), &len));
    EXPECT_EQ(m.length, len);
    return out;
}

// The digest in session 1, into a buffer of exactly its length.
Bytes finish(CK_FUNCTION_LIST* f, const Mechanism& m)
{
    Bytes out = finishDigest(f, 1, m.length);
    EXPECT_EQ(m.length, out.size());
    return out;
}

void restore(CK_FUNCTION_LIST* f, Bytes& state)
{
    // The last two arguments are the handles of an encryption and an authentication key; a digest
    // state has use for neither.
    EXPECT_RV(CKR_OK, f->C_SetOperationState(1, state.data(), static_cast<CK_ULONG>(state.size()), 0, 0));
}

// A digest of the first n bytes of msg, saved.
Bytes savedAfter(CK_FUNCTION_LIST* f, const Mechanism& m, const Bytes& msg, std::size_t n)
{
    // Saving does not end the digest: the way that finishes twice feeds it on straight after this
    // returns.
    startDigest(f, 1, m.type);
    feedDigest(f, 1, msg.data(), n);
    return saveState(f);
}

// ---- every way of feeding one message ------------------------------------------

struct Way {
    const char* name;
    // Begins with its own C_DigestInit, so the ways can run one after another in the same session.
    // It returns the raw digest and leaves the comparison with the expected value to the test.
    Bytes (*run)(CK_FUNCTION_LIST* f, const Mechanism& m, const Bytes& msg);
};

const Way ways[] = {
    {"one C_Digest",
     [](CK_FUNCTION_LIST* f, const Mechanism& m, const Bytes& msg) {
         startDigest(f, 1, m.type);
         return digest(f, m, msg.data(), msg.size());
     }},
    {"one C_DigestUpdate, then C_DigestFinal",
     [](CK_FUNCTION_LIST* f, const Mechanism& m, const Bytes& msg) {
         startDigest(f, 1, m.type);
         feedDigest(f, 1, msg.data(), msg.size());
         return finish(f, m);
     }},
    {"byte by byte through C_DigestUpdate",
     [](CK_FUNCTION_LIST* f, const Mechanism& m, const Bytes& msg) {
         startDigest(f, 1, m.type);
         // For an empty message the loop does not run, so this way also covers a digest finished
         // without any update.
         for (unsigned char c : msg)
             feedDigest(f, 1, &c, 1);
         return finish(f, m);
     }},
    {"pieces with borders at 55, 56, 63, 64, 65, the rest by C_Digest",
     [](CK_FUNCTION_LIST* f, const Mechanism& m, const Bytes& msg) {
         startDigest(f, 1, m.type);
         std::size_t at = 0;
         // Both hashes work on 64-byte blocks and pad with one byte and an 8-byte length: 55 bytes
         // just fit (55 + 1 + 8 = 64), 56 need a second block. A 60-byte message is fed as bytes 0
         // to 54, then byte 55, and C_Digest takes the last 4. A message under 55 bytes goes to
         // C_Digest whole, and one of exactly 65 leaves it no bytes at all.
         for (std::size_t border : {55u, 56u, 63u, 64u, 65u})
             if (border <= msg.size()) {
                 feedDigest(f, 1, msg.data() + at, border - at);
                 at = border;
             }
         return digest(f, m, msg.data() + at, msg.size() - at);
     }},
    {"saved half-way, finished, restored and finished again",
     [](CK_FUNCTION_LIST* f, const Mechanism& m, const Bytes& msg) {
         // Rounds down: 7 bytes are split into 3 and 4, and a message of one byte is saved before
         // any data has gone in.
         const std::size_t half = msg.size() / 2;
         Bytes state = savedAfter(f, m, msg, half);
         feedDigest(f, 1, msg.data() + half, msg.size() - half);
         const Bytes first = finish(f, m);
         // The digest has just been ended by finish, so whatever the second round produces can
         // only come from the saved bytes.
         restore(f, state);
         feedDigest(f, 1, msg.data() + half, msg.size() - half);
         const Bytes again = finish(f, m);
         // Only the second digest is returned and compared with the expected one; this line ties
         // the first to it.
         EXPECT_EQ(hex(first), hex(again)) << "the restored digest differs";
         return again;
     }},
    {"saved half-way, restored into a reopened session",
     [](CK_FUNCTION_LIST* f, const Mechanism& m, const Bytes& msg) {
         const std::size_t half = msg.size() / 2;
         Bytes state = savedAfter(f, m, msg, half);
         // Closing the session throws its operation away, so the saved bytes are all that is left
         // of the first half.
         EXPECT_RV(CKR_OK, f->C_CloseSession(1));
         CK_SESSION_HANDLE h = 0;
         // The calls below go on naming session 1 rather than h, so they rely on the reopened
         // session getting the same handle.
         EXPECT_RV(CKR_OK, f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
         // Shows that the new session did not inherit the digest. Without this check, a library
         // that kept the operation across the close could pass.
         EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED,
                   f->C_DigestUpdate(1, dataIn(msg.data()), static_cast<CK_ULONG>(msg.size())));
         restore(f, state);
         return digest(f, m, msg.data() + half, msg.size() - half);
     }},
};

// ---- the standards' vectors --------------------------------------------------

class Vectors : public Open, public ::testing::WithParamInterface<KnownAnswer> {};

TEST_P(Vectors, EveryWayGivesTheStandardDigest)
{
    const KnownAnswer& k = GetParam();
    const Bytes msg = messageOf(k);
    // Expectations rather than assertions, so one failing way does not hide the others. A known
    // answer not marked md5 is run as SHA-1.
    for (const Way& way : ways)
        EXPECT_EQ(k.expected, hex(way.run(f, k.hash == Hash::md5 ? md5 : sha1, msg))) << way.name;
}

INSTANTIATE_TEST_SUITE_P(Digest, Vectors, ::testing::ValuesIn(knownAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- against an independent implementation -----------------------------------

#ifdef VELMORVAULT_HAVE_REFERENCE

Bytes reference(const Mechanism& m, const unsigned char* p, std::size_t n)
{
    Bytes out = referenceDigest(m.type == CKM_MD5 ? Reference::md5 : Reference::sha1, p, n);
    // No digest is empty, so an empty result means failure. Reported here, it is not mistaken for
    // a wrong digest from the library under test.
    EXPECT_FALSE(out.empty()) << "the reference failed";
    return out;
}

class AgainstOpenSsl : public Open, public ::testing::WithParamInterface<Mechanism> {};

TEST_P(AgainstOpenSsl, EveryLengthUpTo200EveryWay)
{
    const Mechanism& m = GetParam();
    // The range passes the block borders at 64, 128 and 192, and the padding limits 55/56, 119/120
    // and 183/184.
    for (std::size_t n = 0; n <= 200; ++n) {
        Bytes msg(n);
        // 167 is odd, so its multiples differ modulo 256 for any 256 successive values of i, and
        // no byte occurs twice in a message this short. A swapped, dropped or repeated byte
        // therefore shows. Adding n changes the content with the length: for n = 3 the bytes are
        // 3, 170 and 81.
        for (std::size_t i = 0; i < n; ++i)
            msg[i] = static_cast<unsigned char>(i * 167 + n);
        const std::string expected = hex(reference(m, msg.data(), n));
        for (const Way& way : ways)
            EXPECT_EQ(expected, hex(way.run(f, m, msg))) << way.name << ", length " << n;
    }
}

TEST_P(AgainstOpenSsl, DataEndingAtAnUnreadablePageIsReadNoFurther)
{
    const Mechanism& m = GetParam();
    GuardPages guard(200);
    ASSERT_TRUE(guard.ok());
    for (std::size_t n : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 200u}) {
        // The data ends exactly where the unreadable page begins, so reading one byte too many
        // crashes the test. With n = 0 the pointer is not null but already points at that page,
        // and must not be read through at all.
        unsigned char* p = guard.end() - n;
        // Filled anew for each length, because the start of the data moves while its end stays
        // put.
        for (std::size_t i = 0; i < n; ++i)
            p[i] = static_cast<unsigned char>(i ^ 0xA5);
        const std::string expected = hex(reference(m, p, n));
        startDigest(f, 1, m.type);
        EXPECT_EQ(expected, hex(digest(f, m, p, n))) << "C_Digest, length " << n;
        // C_Digest ended the operation, so the update path needs a fresh start. It is tried
        // separately because either path could read too far by itself.
        startDigest(f, 1, m.type);
        feedDigest(f, 1, p, n);
        EXPECT_EQ(expected, hex(finish(f, m))) << "C_DigestUpdate, length " << n;
    }
}

#if ULONG_MAX > 0xFFFFFFFFUL  // a 64-bit CK_ULONG: not in 32-bit builds, nor on Windows
// A CK_ULONG part beyond the primitives' 32-bit count. The mapping is mostly
// untouched zero pages; marks in each 2 GiB stretch and in the tail catch a
// part that is cut short, or a piece read from the wrong place.
TEST_P(AgainstOpenSsl, PartOfMoreThanFourGigabytesIsTakenInWhole)
{
    const Mechanism& m = GetParam();
    // Cut to 32 bits this size would be 65, a plausible length of one block and one byte, so a
    // truncating library would return a well-formed but wrong digest.
    const std::size_t size = (std::size_t{1} << 32) + 65;
    GuardPages memory(size);
    ASSERT_TRUE(memory.ok());
    unsigned char* p = memory.begin();
    // Each mark is the low byte of its own offset: 5, 3 and 9. The last lies in the 65 bytes
    // beyond 4 GiB, so hashing only the first 4 GiB misses it.
    for (std::size_t at : {std::size_t{5}, (std::size_t{1} << 31) + 3, (std::size_t{1} << 32) + 9})
        p[at] = static_cast<unsigned char>(at);
    const std::string expected = hex(reference(m, p, size));
    startDigest(f, 1, m.type);
    EXPECT_EQ(expected, hex(digest(f, m, p, size))) << "C_Digest";
    startDigest(f, 1, m.type);
    feedDigest(f, 1, p, size);
    EXPECT_EQ(expected, hex(finish(f, m))) << "C_DigestUpdate";
}
#endif

INSTANTIATE_TEST_SUITE_P(Digest, AgainstOpenSsl, ::testing::ValuesIn(mechanisms),
                         [](const auto& info) { return std::string(info.param.name); });

#endif  // VELMORVAULT_HAVE_REFERENCE

// ---- size negotiation ----------------------------------------------------------

enum class Finisher { digest, final };

struct Capacity {
    const char* name;
    bool null;  // no buffer: a length query
    long offset;  // the caller's length, relative to the digest length
    // Lets Zero mean no room at all for either mechanism, which an offset from the digest length
    // could not say in one row.
    bool absolute;  // offset is the length itself
};

// For SHA-1, with 20 bytes, the lengths passed are 20 without a buffer, then 0, 19, 20 and 28. For
// MD5 they are 16, 0, 15, 16 and 24.
const Capacity capacities[] = {
    {"Query", true, 0, false}, {"Zero", false, 0, true}, {"OneShort", false, -1, false},
    {"Exact", false, 0, false}, {"Larger", false, 8, false},
};

class Negotiation
    : public Open,
      public ::testing::WithParamInterface<std::tuple<Mechanism, Finisher, Capacity>> {
protected:
    // "ab" is taken in first; "c" comes with C_Digest, or by C_DigestUpdate before C_DigestFinal.
    CK_RV call(Finisher how, CK_BYTE* buffer, CK_ULONG* len)
    {
        static const unsigned char c = 'c';
        // C_Digest brings the last byte along, so a refused call must not keep it. C_DigestFinal
        // brings no data, and the caller has to feed "c" beforehand.
        return how == Finisher::digest ? f->C_Digest(1, dataIn(&c), 1, buffer, len) : f->C_DigestFinal(1, buffer, len);
    }
};

TEST_P(Negotiation, OnlyAFullBufferTakesTheDataInAndEnds)
{
    const auto& [m, how, cap] = GetParam();
    startDigest(f, 1, m.type);
    feedDigest(f, 1, reinterpret_cast<const unsigned char*>("ab"), 2);
    if (how == Finisher::final)
        feedDigest(f, 1, reinterpret_cast<const unsigned char*>("c"), 1);
    // The sum is made in signed long so that the offset of -1 works as written: 16 - 1 gives 15,
    // and only then becomes a CK_ULONG.
    const CK_ULONG capacity = cap.absolute ? static_cast<CK_ULONG>(cap.offset)
                                           : static_cast<CK_ULONG>(static_cast<long>(m.length) + cap.offset);
    // A query succeeds too, but it does not complete: it reports the length and leaves the digest
    // active.
    const bool completes = !cap.null && capacity >= m.length;

    const Snapshot before = snapshot(f);
    // Sixteen bytes more than the digest, all set to 0xEE, so a stray write shows up. The Larger
    // case announces 8 of them as usable and stays inside the buffer.
    Bytes buf(m.length + 16, 0xEE);
    CK_ULONG len = capacity;
    EXPECT_RV(completes || cap.null ? CKR_OK : CKR_BUFFER_TOO_SMALL, call(how, cap.null ? nullptr : buf.data(), &len));
    // The digest length is reported whatever the outcome: on success, for a query, and with
    // CKR_BUFFER_TOO_SMALL.
    EXPECT_EQ(m.length, len);
    if (completes) {
        EXPECT_EQ(m.abc, hex(part(buf, 0, m.length)));
        // Holds for Larger as well: the library may use that room, but must not touch it.
        EXPECT_EQ(Bytes(16, 0xEE), part(buf, m.length, buf.size())) << "written past the digest";
        // The digest has been handed out, so the operation is over and cannot be finished a second
        // time.
        EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, f->C_DigestFinal(1, buf.data(), &len));
        return;
    }
    // Neither a query nor a refusal may write a part of the digest.
    EXPECT_EQ(Bytes(m.length + 16, 0xEE), buf);
    EXPECT_EQ(before, snapshot(f)) << "the data was taken in, or the digest ended";
    // The same call again, now with room: the data goes in once.
    len = m.length;
    // Had the first C_Digest kept its byte, this one would give the digest of "abcc".
    EXPECT_RV(CKR_OK, call(how, buf.data(), &len));
    EXPECT_EQ(m.abc, hex(part(buf, 0, m.length)));
}

// Two mechanisms, two finishers and five capacities make 20 cases.
INSTANTIATE_TEST_SUITE_P(Digest, Negotiation,
                         ::testing::Combine(::testing::ValuesIn(mechanisms),
                                            ::testing::Values(Finisher::digest, Finisher::final),
                                            ::testing::ValuesIn(capacities)),
                         [](const auto& info) {
                             const Finisher how = std::get<1>(info.param);
                             // Gives names such as Md5DigestQuery and Sha1FinalOneShort.
                             return std::string(std::get<0>(info.param).name) +
                                    (how == Finisher::digest ? "Digest" : "Final") + std::get<2>(info.param).name;
                         });

// ---- refusals during a digest ------------------------------------------------

struct Refusal {
    const char* name;
    CK_RV expected;
    CK_RV (*call)(CK_FUNCTION_LIST* f);
};

// The calls in the refusal table are plain function pointers and cannot capture, so their output
// buffer and its length live at file level.
unsigned char sink[64];
CK_ULONG sinklen = sizeof sink;
// The interface takes pointers to non-const bytes, hence the casts. It points into a string
// literal, so it may only be read through.
CK_BYTE* const c = reinterpret_cast<CK_BYTE*>(const_cast<char*>("c"));

CK_RV initWith(CK_FUNCTION_LIST* f, CK_MECHANISM_TYPE type)
{
    // No parameter is given, so the mechanism type alone decides the answer.
    CK_MECHANISM m = {type, nullptr, 0};
    return f->C_DigestInit(1, &m);
}

// Every row runs while a digest that has taken "ab" is active in session 1. Null data is refused
// even with length 0, and a null length pointer even for a query. The Init rows matter because a
// successful C_DigestInit replaces the active digest, whereas a refused one must keep it.
// 0x100000220 is CKM_SHA_1, 0x220, with one bit set above the low 32: a library that cut the type
// to 32 bits would accept it. The combined functions refuse although a digest is active.
const Refusal refusals[] = {
    {"DigestNullDataEmpty", CKR_DATA_INVALID,
     [](CK_FUNCTION_LIST* f) { return f->C_Digest(1, nullptr, 0, sink, &sinklen); }},
    {"DigestNullDataQuery", CKR_DATA_INVALID,
     [](CK_FUNCTION_LIST* f) { return f->C_Digest(1, nullptr, 1, nullptr, &sinklen); }},
    {"DigestNullLength", CKR_DATA_INVALID, [](CK_FUNCTION_LIST* f) { return f->C_Digest(1, c, 1, sink, nullptr); }},
    {"DigestQueryNullLength", CKR_DATA_INVALID,
     [](CK_FUNCTION_LIST* f) { return f->C_Digest(1, c, 1, nullptr, nullptr); }},
    {"DigestOtherHandle", CKR_SESSION_HANDLE_INVALID,
     [](CK_FUNCTION_LIST* f) { return f->C_Digest(2, c, 1, sink, &sinklen); }},
    {"UpdateNullPart", CKR_DATA_INVALID, [](CK_FUNCTION_LIST* f) { return f->C_DigestUpdate(1, nullptr, 0); }},
    {"UpdateNullPartWithLength", CKR_DATA_INVALID,
     [](CK_FUNCTION_LIST* f) { return f->C_DigestUpdate(1, nullptr, 5); }},
    {"FinalNullLength", CKR_DATA_INVALID, [](CK_FUNCTION_LIST* f) { return f->C_DigestFinal(1, sink, nullptr); }},
    {"FinalQueryNullLength", CKR_DATA_INVALID,
     [](CK_FUNCTION_LIST* f) { return f->C_DigestFinal(1, nullptr, nullptr); }},
    {"InitNull", CKR_DATA_INVALID, [](CK_FUNCTION_LIST* f) { return f->C_DigestInit(1, nullptr); }},
    {"InitRsa", CKR_MECHANISM_INVALID, [](CK_FUNCTION_LIST* f) { return initWith(f, CKM_RSA_PKCS); }},
    {"InitSha256", CKR_MECHANISM_INVALID, [](CK_FUNCTION_LIST* f) { return initWith(f, 0x250); }},
    {"InitMd2", CKR_MECHANISM_INVALID, [](CK_FUNCTION_LIST* f) { return initWith(f, 0x200); }},
#if ULONG_MAX > 0xFFFFFFFFUL  // a 64-bit CK_ULONG: not in 32-bit builds, nor on Windows
    {"InitSha1WithHighBits", CKR_MECHANISM_INVALID, [](CK_FUNCTION_LIST* f) { return initWith(f, 0x100000220ul); }},
#endif
    {"DigestKey", CKR_FUNCTION_NOT_SUPPORTED, [](CK_FUNCTION_LIST* f) { return f->C_DigestKey(1, 1); }},
    {"DigestKeyZero", CKR_FUNCTION_NOT_SUPPORTED, [](CK_FUNCTION_LIST* f) { return f->C_DigestKey(1, 0); }},
    {"DigestEncryptUpdate", CKR_OPERATION_NOT_INITIALIZED,
     [](CK_FUNCTION_LIST* f) { return f->C_DigestEncryptUpdate(1, c, 1, sink, &sinklen); }},
    {"DecryptDigestUpdate", CKR_OPERATION_NOT_INITIALIZED,
     [](CK_FUNCTION_LIST* f) { return f->C_DecryptDigestUpdate(1, c, 1, sink, &sinklen); }},
    {"SignEncryptUpdate", CKR_OPERATION_NOT_INITIALIZED,
     [](CK_FUNCTION_LIST* f) { return f->C_SignEncryptUpdate(1, c, 1, sink, &sinklen); }},
    {"DecryptVerifyUpdate", CKR_OPERATION_NOT_INITIALIZED,
     [](CK_FUNCTION_LIST* f) { return f->C_DecryptVerifyUpdate(1, c, 1, sink, &sinklen); }},
};

class Refused : public Open, public ::testing::WithParamInterface<std::tuple<Mechanism, Refusal>> {};

TEST_P(Refused, LeavesTheDigestAsItWas)
{
    const auto& [m, refusal] = GetParam();
    startDigest(f, 1, m.type);
    feedDigest(f, 1, reinterpret_cast<const unsigned char*>("ab"), 2);
    const Snapshot before = snapshot(f);
    // Shared by all the rows, so it is set again for each case in case an earlier call changed it.
    sinklen = sizeof sink;
    EXPECT_RV(refusal.expected, refusal.call(f));
    EXPECT_EQ(before, snapshot(f));
    // A refused call must not report a length either.
    EXPECT_EQ(sizeof sink, sinklen);
    // The final proof: "ab" is still there and nothing was added. Many rows offer "c" themselves,
    // so a byte kept from the refused call would give "abcc".
    EXPECT_EQ(m.abc, hex(digest(f, m, c, 1)));
}

INSTANTIATE_TEST_SUITE_P(Digest, Refused,
                         ::testing::Combine(::testing::ValuesIn(mechanisms), ::testing::ValuesIn(refusals)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

// ---- the operation's states --------------------------------------------------

using DigestOpen = Open;

TEST_F(DigestOpen, OnlyAnActiveDigestCanBeContinued)
{
    for (const Mechanism& m : mechanisms)
        for (Finisher how : {Finisher::digest, Finisher::final}) {
            SCOPED_TRACE(std::string(m.name) + (how == Finisher::digest ? " by C_Digest" : " by C_DigestFinal"));
            // In the very first round no digest has been started yet; each later one follows a
            // completed digest. The answers have to be the same in both situations.
            for (int completed = 0; completed < 2; ++completed) {
                const Snapshot before = snapshot(f);
                CK_ULONG len = sizeof sink;
                EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, f->C_DigestUpdate(1, c, 1));
                EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, f->C_Digest(1, c, 1, sink, &len));
                // With a digest active, null arguments give CKR_DATA_INVALID. Here the missing
                // operation is reported instead, so it is checked before the arguments.
                EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, f->C_Digest(1, nullptr, 0, nullptr, nullptr));
                EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, f->C_DigestFinal(1, sink, &len));
                EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, f->C_DigestFinal(1, nullptr, nullptr));
                EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, f->C_GetOperationState(1, nullptr, &len));
                EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, f->C_DigestKey(1, 1));
                // None of the refused calls above wrote to the length.
                EXPECT_EQ(sizeof sink, len);
                EXPECT_EQ(before, snapshot(f));
                // A complete digest ends the round and sets up the next one, which starts right
                // behind a finished operation.
                startDigest(f, 1, m.type);
                if (how == Finisher::digest)
                    EXPECT_EQ(m.abc, hex(digest(f, m, reinterpret_cast<const unsigned char*>("abc"), 3)));
                else {
                    feedDigest(f, 1, reinterpret_cast<const unsigned char*>("abc"), 3);
                    EXPECT_EQ(m.abc, hex(finish(f, m)));
                }
            }
        }
}

TEST_F(DigestOpen, InitStartsAfreshWithEitherMechanism)
{
    for (const Mechanism& from : mechanisms)
        for (const Mechanism& to : mechanisms) {
            SCOPED_TRACE(std::string(from.name) + " then " + to.name);
            startDigest(f, 1, from.type);
            feedDigest(f, 1, reinterpret_cast<const unsigned char*>("forgotten"), 9);
            // Nothing has to be finished or cancelled first: C_DigestInit succeeds over an active
            // digest. If any of the nine bytes or their count survived, the digest of "abc" would
            // be wrong. The loops also cover a change to the same mechanism.
            startDigest(f, 1, to.type);
            EXPECT_EQ(to.abc, hex(digest(f, to, reinterpret_cast<const unsigned char*>("abc"), 3)));
        }
}

TEST_F(DigestOpen, InitIgnoresTheMechanismParameter)
{
    unsigned char parameter[4] = {1, 2, 3, 4};
    CK_MECHANISM m = {CKM_SHA_1, parameter, sizeof parameter};
    ASSERT_RV(CKR_OK, f->C_DigestInit(1, &m));
    EXPECT_EQ(sha1.abc, hex(digest(f, sha1, reinterpret_cast<const unsigned char*>("abc"), 3)));
}

// A saved state is the record as it lies in memory: flags, mechanism, then the
// primitive's context with its host-order chain, bit count and pending bytes.
struct Layout {
    const Mechanism* mechanism;
    // Four words for MD5 and five for SHA-1. The number of words also fixes the offsets of the
    // fields that follow.
    std::vector<std::uint32_t> chain;  // the standard's initial values
};

class SavedDigest : public Open, public ::testing::WithParamInterface<Layout> {};

TEST_P(SavedDigest, HoldsTheContextAfterFlagsAndMechanism)
{
    const Layout& l = GetParam();
    startDigest(f, 1, l.mechanism->type);
    // Three bytes do not fill a 64-byte block, so nothing has been compressed: the chain still
    // holds its initial values and the bytes are still pending.
    feedDigest(f, 1, reinterpret_cast<const unsigned char*>("abc"), 3);
    const Bytes state = saveState(f);
    EXPECT_EQ(0x400u, stateWord(state, 0));
    EXPECT_EQ(l.mechanism->type, stateWord(state, 4));
    // For MD5 the bit count is at 8 + 16 = 24 and the block at 32; for SHA-1 they are at 28 and
    // 36.
    const std::size_t context = 8, count = context + 4 * l.chain.size(), block = count + 8;
    for (std::size_t i = 0; i < l.chain.size(); ++i)
        EXPECT_EQ(l.chain[i], stateWord(state, context + 4 * i)) << "chain word " << i;
    // Three bytes are 24 bits. The count takes two words with the low one first, so the next word
    // is 0.
    EXPECT_EQ(24u, stateWord(state, count));
    EXPECT_EQ(0u, stateWord(state, count + 4));
    EXPECT_EQ(hex({'a', 'b', 'c'}), hex(part(state, block, block + 3)));
    EXPECT_EQ(0u, stateWord(state, 100)) << "no search results";
}

INSTANTIATE_TEST_SUITE_P(
    Digest, SavedDigest,
    ::testing::Values(Layout{&md5, {std::begin(md5Initial), std::end(md5Initial)}},
                      Layout{&sha1, {std::begin(sha1Initial), std::end(sha1Initial)}}),
    [](const auto& info) { return std::string(info.param.mechanism->name); });

// A restored state may name a mechanism the token lacks: every function that
// needs the digest length refuses, and the operation stays until replaced.
class UnknownMechanism : public Open, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(UnknownMechanism, IsRefusedAndStaysActive)
{
    // A handmade state: bytes 0 to 7 receive the flags word expected of a saved digest and the
    // mechanism, 8 to 99 stay 0x5A as an arbitrary context, and 100 to 119 are cleared.
    Bytes state(120, 0x5A);
    const std::uint32_t words[2] = {0x400, GetParam()};
    std::memcpy(state.data(), words, sizeof words);
    std::memset(state.data() + 100, 0, 20);
    // The state itself is accepted with CKR_OK; the unknown mechanism is refused only when the
    // digest is used.
    restore(f, state);
    const Snapshot before = snapshot(f);
    CK_ULONG len = sizeof sink;
    EXPECT_RV(CKR_MECHANISM_INVALID, f->C_Digest(1, c, 1, sink, &len));
    // Even a length query fails, as there is no digest length to report.
    EXPECT_RV(CKR_MECHANISM_INVALID, f->C_Digest(1, c, 1, nullptr, &len));
    // Null data is noticed before the mechanism is looked at, hence the other code here and for
    // the null part below.
    EXPECT_RV(CKR_DATA_INVALID, f->C_Digest(1, nullptr, 1, sink, &len));
    EXPECT_RV(CKR_MECHANISM_INVALID, f->C_DigestUpdate(1, c, 1));
    EXPECT_RV(CKR_DATA_INVALID, f->C_DigestUpdate(1, nullptr, 1));
    EXPECT_RV(CKR_MECHANISM_INVALID, f->C_DigestFinal(1, sink, &len));
    EXPECT_RV(CKR_MECHANISM_INVALID, f->C_DigestFinal(1, nullptr, &len));
    EXPECT_EQ(sizeof sink, len);
    EXPECT_EQ(before, snapshot(f));
    // C_DigestInit is the way out: it replaces the unusable operation, and the filler context
    // leaves no trace in the new digest.
    startDigest(f, 1, CKM_SHA_1);
    EXPECT_EQ(sha1.abc, hex(digest(f, sha1, reinterpret_cast<const unsigned char*>("abc"), 3)));
}

INSTANTIATE_TEST_SUITE_P(Digest, UnknownMechanism, ::testing::Values(0u, 0x250u, 0x221u),
                         [](const auto& info) {
                             // "Mechanism0x250" takes 14 characters and the terminator, so up to
                             // four hex digits fit. Longer values would be cut, and their test
                             // names could collide.
                             char name[16];
                             std::snprintf(name, sizeof name, "Mechanism0x%X", info.param);
                             return std::string(name);
                         });

}  // namespace
