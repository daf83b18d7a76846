// SPDX-License-Identifier: MIT
// The digest primitives' known-answer vectors (the tests' shared table) as a program
// that needs nothing but the digest sources in src/hash/, so that it can be cross-built
// for a big-endian host (the s390x preset runs it under qemu).
//
// It prints the host byte order it finds, a line for each failed check, and last the one
// line "N passed, M failed"; the exit status is 1 if any check failed. With the argument
// --expect-big-endian a little-endian host is itself a failure.
#include "../hex.hpp"
#include "../vectors.hpp"

#include <velmorvault/digest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

using namespace vv;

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
void run(const KnownAnswer& v)
{
    const std::vector<unsigned char> m = messageOf(v);
    const unsigned char* message = m.data();
    const size_t length = m.size();
    unsigned char digest[20];
    typename A::Context c;

    A::init(&c);
    A::update(&c, message, length);
    A::finish(digest, &c);
    check(hex(digest, A::size) == v.expected, v.name, "one call");

    A::init(&c);
    for (size_t i = 0; i < length; ++i)
        A::update(&c, message + i, 1);
    A::finish(digest, &c);
    check(hex(digest, A::size) == v.expected, v.name, "byte by byte");

    A::init(&c);
    size_t at = 0;
    for (size_t cut : borders)
        if (cut < length) {
            A::update(&c, message + at, cut - at);
            at = cut;
        }
    A::update(&c, message + at, length - at);
    A::finish(digest, &c);
    check(hex(digest, A::size) == v.expected, v.name, "cut at 55, 56, 63, 64, 65");

    A::init(&c);
    feedPieces<A>(&c, message, 0, length);
    A::finish(digest, &c);
    check(hex(digest, A::size) == v.expected, v.name, "pieces of 55, 56, 63, 64, 65");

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
    check(hex(digest, A::size) == v.expected, v.name, "copy taken half-way");
    A::finish(digest, &c);
    check(hex(digest, A::size) == v.expected, v.name, "original after the copy");
}

// The contexts hold numbers in host order: where a wrong byte order would show first.
void hostOrder()
{
    unsigned char message[100];
    for (size_t i = 0; i < sizeof message; ++i)
        message[i] = static_cast<unsigned char>(i * 31 + 7);
    md5ctx m;
    MD5Init(&m);
    check(std::memcmp(m.chain, md5Initial, sizeof md5Initial) == 0, "MD5Init", "chain as numbers");
    MD5Update(&m, message, 100);
    check(m.bitcount[0] == 800 && m.bitcount[1] == 0, "MD5Update", "bitcount of 100 bytes");
    check(std::memcmp(m.block, message + 64, 36) == 0, "MD5Update", "pending bytes in block");

    sha1ctx s;
    SHA1Init(&s);
    check(std::memcmp(s.chain, sha1Initial, sizeof sha1Initial) == 0, "SHA1Init", "chain as numbers");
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
    for (const KnownAnswer& v : knownAnswers) {
        if (v.hash == Hash::md5)
            run<Md5>(v);
        else
            run<Sha1>(v);
    }

    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
