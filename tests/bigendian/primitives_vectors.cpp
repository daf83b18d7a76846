// SPDX-License-Identifier: MIT
// Known-answer checks of the digest primitives as a program that needs nothing but
// src/md5.cpp and src/sha1.cpp, so that it can be cross-built for a big-endian host
// (scripts/bigendian-test.sh runs it on s390x under qemu).
//
// It prints the host byte order it finds, a line for each failed check, and last the one
// line "N passed, M failed"; the exit status is 1 if any check failed. With the argument
// --expect-big-endian a little-endian host is itself a failure.
#include <velmorvault/digest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

int passed = 0;
int failed = 0;

void check(bool ok, const char* what, const char* how)
{
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAILED: %s (%s)\n", what, how);
    }
}

struct Md5 {
    using Context = md5ctx;
    static constexpr size_t size = 16;
    static void init(Context* c) { MD5Init(c); }
    static void update(Context* c, const unsigned char* p, size_t n) { MD5Update(c, p, static_cast<uint32_t>(n)); }
    static void finish(unsigned char* d, Context* c) { MD5Final(d, c); }
};

struct Sha1 {
    using Context = sha1ctx;
    static constexpr size_t size = 20;
    static void init(Context* c) { SHA1Init(c); }
    static void update(Context* c, const unsigned char* p, size_t n) { SHA1Update(c, p, static_cast<uint32_t>(n)); }
    static void finish(unsigned char* d, Context* c) { SHA1Final(d, c); }
};

// A message is `text` repeated, or, when text is null, `length` bytes of the pattern
// byte i = (i * 31 + 7) mod 256. The pattern digests were computed beforehand with
// OpenSSL 3.0 (openssl md5 / openssl sha1 of the same bytes).
struct Vector {
    const char* name;
    const char* text;
    size_t count; // repeats of text, or the length of the pattern
    const char* expected;
};

const Vector md5Vectors[] = {
    // RFC 1321, appendix A.5.
    {"MD5 \"\"", "", 1, "d41d8cd98f00b204e9800998ecf8427e"},
    {"MD5 \"a\"", "a", 1, "0cc175b9c0f1b6a831c399e269772661"},
    {"MD5 \"abc\"", "abc", 1, "900150983cd24fb0d6963f7d28e17f72"},
    {"MD5 \"message digest\"", "message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0"},
    {"MD5 a..z", "abcdefghijklmnopqrstuvwxyz", 1, "c3fcd3d76192e4007dfb496cca67e13b"},
    {"MD5 A..Za..z0..9", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"MD5 8 x \"1234567890\"", "1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a"},
    // The pattern, at the lengths where the last block changes shape.
    {"MD5 pattern 55", nullptr, 55, "c9e512626618c9980ef21a96597af94c"},
    {"MD5 pattern 56", nullptr, 56, "ecde7caa08e9f5657c863df107cac60a"},
    {"MD5 pattern 63", nullptr, 63, "2f0301069e1c40af7f6c8f843b1b13f2"},
    {"MD5 pattern 64", nullptr, 64, "b6bf87c24b1bc334e2541387a92b981b"},
    {"MD5 pattern 65", nullptr, 65, "f168246f08b6134d66bd2a10343fa9f1"},
    {"MD5 pattern 128", nullptr, 128, "3e85b70ffc8df5c735ecf2a8f14f1bee"},
    {"MD5 pattern 200", nullptr, 200, "4c1e627a4bcc5ffb25084afedb8477c8"},
};

const Vector sha1Vectors[] = {
    // FIPS 180-1, appendices A, B and C.
    {"SHA1 \"abc\"", "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA1 448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"SHA1 million a", "a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"SHA1 pattern 55", nullptr, 55, "749bbefb28edc4638b28b2b9a9e03ab9a4032b90"},
    {"SHA1 pattern 56", nullptr, 56, "a5b6e9c29d201c774753ff8e7fb64931656f5e63"},
    {"SHA1 pattern 63", nullptr, 63, "d1a454409359fc372b4d22b3cea6488d6ba1be00"},
    {"SHA1 pattern 64", nullptr, 64, "39a0d8b645ad85f1f976731ed112ac9455e28b78"},
    {"SHA1 pattern 65", nullptr, 65, "d0c96e18890114a14716e9686528d2e3fdba8d9e"},
    {"SHA1 pattern 128", nullptr, 128, "0060f2a7e34b6e4d459f560197ef93243732a400"},
    {"SHA1 pattern 200", nullptr, 200, "9194d8145e556594766df1e7699e2dfda424d1ee"},
};

unsigned char message[1000000];

size_t build(const Vector& v)
{
    if (v.text == nullptr) {
        for (size_t i = 0; i < v.count; ++i)
            message[i] = static_cast<unsigned char>(i * 31 + 7);
        return v.count;
    }
    const size_t n = std::strlen(v.text);
    for (size_t i = 0; i < v.count; ++i)
        std::memcpy(message + i * n, v.text, n);
    return n * v.count;
}

bool sameHex(const unsigned char* digest, size_t n, const char* expected)
{
    static constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i)
        if (expected[2 * i] != digits[digest[i] >> 4] || expected[2 * i + 1] != digits[digest[i] & 15])
            return false;
    return expected[2 * n] == '\0';
}

constexpr size_t borders[] = {55, 56, 63, 64, 65};

// Feeds m[from, to) in pieces of 55, 56, 63, 64, 65 bytes in turn.
template <class A>
void feedPieces(typename A::Context* c, const unsigned char* m, size_t from, size_t to)
{
    for (size_t i = 0; from < to; ++i) {
        const size_t n = borders[i % 5] < to - from ? borders[i % 5] : to - from;
        A::update(c, m + from, n);
        from += n;
    }
}

template <class A>
void run(const Vector& v)
{
    const size_t length = build(v);
    unsigned char digest[20];
    typename A::Context c;

    A::init(&c);
    A::update(&c, message, length);
    A::finish(digest, &c);
    check(sameHex(digest, A::size, v.expected), v.name, "one call");

    A::init(&c);
    for (size_t i = 0; i < length; ++i)
        A::update(&c, message + i, 1);
    A::finish(digest, &c);
    check(sameHex(digest, A::size, v.expected), v.name, "byte by byte");

    A::init(&c);
    size_t at = 0;
    for (size_t cut : borders)
        if (cut < length) {
            A::update(&c, message + at, cut - at);
            at = cut;
        }
    A::update(&c, message + at, length - at);
    A::finish(digest, &c);
    check(sameHex(digest, A::size, v.expected), v.name, "cut at 55, 56, 63, 64, 65");

    A::init(&c);
    feedPieces<A>(&c, message, 0, length);
    A::finish(digest, &c);
    check(sameHex(digest, A::size, v.expected), v.name, "pieces of 55, 56, 63, 64, 65");

    // A byte copy taken half-way, then original and copy continued in turns.
    typename A::Context copy;
    A::init(&c);
    A::update(&c, message, length / 2);
    std::memcpy(&copy, &c, sizeof copy);
    for (size_t from = length / 2, i = 0; from < length; ++i) {
        const size_t n = borders[i % 5] < length - from ? borders[i % 5] : length - from;
        A::update(&c, message + from, n);
        A::update(&copy, message + from, n);
        from += n;
    }
    A::finish(digest, &copy);
    check(sameHex(digest, A::size, v.expected), v.name, "copy taken half-way");
    A::finish(digest, &c);
    check(sameHex(digest, A::size, v.expected), v.name, "original after the copy");
}

// The contexts hold numbers in host order: where a wrong byte order would show first.
void hostOrder()
{
    md5ctx m;
    MD5Init(&m);
    check(m.chain[0] == 0x67452301 && m.chain[3] == 0x10325476, "MD5Init", "chain as numbers");
    for (size_t i = 0; i < 100; ++i)
        message[i] = static_cast<unsigned char>(i * 31 + 7);
    MD5Update(&m, message, 100);
    check(m.bitcount[0] == 800 && m.bitcount[1] == 0, "MD5Update", "bitcount of 100 bytes");
    check(std::memcmp(m.block, message + 64, 36) == 0, "MD5Update", "pending bytes in block");

    sha1ctx s;
    SHA1Init(&s);
    check(s.chain[0] == 0x67452301 && s.chain[4] == 0xc3d2e1f0, "SHA1Init", "chain as numbers");
    SHA1Update(&s, message, 100);
    check(s.bitcount[0] == 800 && s.bitcount[1] == 0, "SHA1Update", "bitcount of 100 bytes");
    check(std::memcmp(s.block, message + 64, 36) == 0, "SHA1Update", "pending bytes in block");

    SHA1Init(&s);
    SHA1Update(&s, reinterpret_cast<const unsigned char*>("abc"), 3);
    SHA1Final(nullptr, &s);
    check(s.chain[0] == 0xa9993e36 && s.chain[1] == 0x4706816a && s.chain[2] == 0xba3e2571 &&
              s.chain[3] == 0x7850c26c && s.chain[4] == 0x9cd0d89d,
          "SHA1Final with a null digest", "chain holds H0..H4 of \"abc\"");
}

} // namespace

int main(int argc, char** argv)
{
    const uint32_t probe = 0x01020304;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    const bool big = first == 0x01;
    std::printf("host byte order: %s\n", big ? "big-endian" : "little-endian");
    check(big == (std::endian::native == std::endian::big), "byte order", "std::endian agrees with memory");
    if (argc > 1 && std::strcmp(argv[1], "--expect-big-endian") == 0)
        check(big, "byte order", "big-endian expected");

    hostOrder();
    for (const Vector& v : md5Vectors)
        run<Md5>(v);
    for (const Vector& v : sha1Vectors)
        run<Sha1>(v);

    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
