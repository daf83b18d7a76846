// SPDX-License-Identifier: MIT
// The known-answer vectors of MD5 and SHA-1, one table for every suite that
// digests: the primitives', the module's, and the big-endian program's.
// Standard C++ only, so that the last can be cross-built without a framework.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

namespace vv {

enum class Hash { md5, sha1 };

// The message is `text` repeated `count` times or, where text is null, the
// first `count` bytes of the pattern byte i = (i * 31 + 7) mod 256, at the
// lengths where the last block changes shape (its digests computed beforehand
// with OpenSSL). `expected` is the digest in lowercase hex.
struct KnownAnswer {
    const char* name;
    Hash hash;
    const char* text;
    std::size_t count;
    const char* expected;
};

inline constexpr KnownAnswer knownAnswers[] = {
    // RFC 1321, appendix A.5, and a million "a".
    {"Md5Empty", Hash::md5, "", 1, "d41d8cd98f00b204e9800998ecf8427e"},
    {"Md5A", Hash::md5, "a", 1, "0cc175b9c0f1b6a831c399e269772661"},
    {"Md5Abc", Hash::md5, "abc", 1, "900150983cd24fb0d6963f7d28e17f72"},
    {"Md5MessageDigest", Hash::md5, "message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0"},
    {"Md5Alphabet", Hash::md5, "abcdefghijklmnopqrstuvwxyz", 1, "c3fcd3d76192e4007dfb496cca67e13b"},
    {"Md5AlphaNumeric", Hash::md5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"Md5EightyDigits", Hash::md5, "1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a"},
    {"Md5MillionA", Hash::md5, "a", 1000000, "7707d6ae4e027c70eea2a935c2296f21"},
    {"Md5Pattern55", Hash::md5, nullptr, 55, "c9e512626618c9980ef21a96597af94c"},
    {"Md5Pattern56", Hash::md5, nullptr, 56, "ecde7caa08e9f5657c863df107cac60a"},
    {"Md5Pattern63", Hash::md5, nullptr, 63, "2f0301069e1c40af7f6c8f843b1b13f2"},
    {"Md5Pattern64", Hash::md5, nullptr, 64, "b6bf87c24b1bc334e2541387a92b981b"},
    {"Md5Pattern65", Hash::md5, nullptr, 65, "f168246f08b6134d66bd2a10343fa9f1"},
    {"Md5Pattern128", Hash::md5, nullptr, 128, "3e85b70ffc8df5c735ecf2a8f14f1bee"},
    {"Md5Pattern200", Hash::md5, nullptr, 200, "4c1e627a4bcc5ffb25084afedb8477c8"},
    // FIPS 180-1, appendices A to C; NIST's SHA1ShortMsg, Len = 0; RFC 3174
    // section 7.3, TEST4: ten whole blocks, so Final adds a block of padding only.
    {"Sha1Empty", Hash::sha1, "", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"Sha1Abc", Hash::sha1, "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"Sha1TwoBlocks", Hash::sha1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"Sha1MillionA", Hash::sha1, "a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"Sha1TenBlocks", Hash::sha1, "0123456701234567012345670123456701234567012345670123456701234567", 10,
     "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
    {"Sha1Pattern55", Hash::sha1, nullptr, 55, "749bbefb28edc4638b28b2b9a9e03ab9a4032b90"},
    {"Sha1Pattern56", Hash::sha1, nullptr, 56, "a5b6e9c29d201c774753ff8e7fb64931656f5e63"},
    {"Sha1Pattern63", Hash::sha1, nullptr, 63, "d1a454409359fc372b4d22b3cea6488d6ba1be00"},
    {"Sha1Pattern64", Hash::sha1, nullptr, 64, "39a0d8b645ad85f1f976731ed112ac9455e28b78"},
    {"Sha1Pattern65", Hash::sha1, nullptr, 65, "d0c96e18890114a14716e9686528d2e3fdba8d9e"},
    {"Sha1Pattern128", Hash::sha1, nullptr, 128, "0060f2a7e34b6e4d459f560197ef93243732a400"},
    {"Sha1Pattern200", Hash::sha1, nullptr, 200, "9194d8145e556594766df1e7699e2dfda424d1ee"},
};

// Failures name the vector instead of dumping its bytes.
inline void PrintTo(const KnownAnswer& k, std::ostream* os)
{
    *os << k.name;
}

// The vector's message, as its row describes it.
inline std::vector<unsigned char> messageOf(const KnownAnswer& k)
{
    std::vector<unsigned char> m;
    if (k.text == nullptr) {
        for (std::size_t i = 0; i < k.count; ++i)
            m.push_back(static_cast<unsigned char>(i * 31 + 7));
        return m;
    }
    const std::size_t n = std::strlen(k.text);
    m.reserve(n * k.count);
    for (std::size_t i = 0; i < k.count; ++i)
        m.insert(m.end(), k.text, k.text + n);
    return m;
}

void noSuchKnownAnswer();  // never defined: named only where a lookup fails

// The row called `name`, found while compiling: a name the table lacks does not build.
consteval const KnownAnswer& knownAnswer(const char* name)
{
    for (const KnownAnswer& k : knownAnswers) {
        std::size_t i = 0;
        while (k.name[i] != '\0' && k.name[i] == name[i])
            ++i;
        if (k.name[i] == name[i])
            return k;
    }
    noSuchKnownAnswer();
    return knownAnswers[0];
}

// The chaining values each digest starts from: RFC 1321 section 3.3, words A
// to D, and FIPS 180-1 section 7, H0 to H4.
inline constexpr std::uint32_t md5Initial[] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
inline constexpr std::uint32_t sha1Initial[] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

}  // namespace vv
