// SPDX-License-Identifier: MIT
#include "arena.hpp"

#include "report.hpp"

#include <sanitizer/asan_interface.h>

#include <cstring>

namespace harness {

namespace {

constexpr unsigned char fill = 0xA5;    // what output buffers hold before a call
constexpr unsigned char canary = 0xCB;  // the unpoisoned bytes just before a buffer

}  // namespace

Arena arena;

void Arena::map()
{
    // The extra slot, index nslots, belongs to the observer; place() stops at nslots and so never
    // hands it out.
    pages.emplace(maxbuf + 64, nslots + 1);
    if (!pages->ok())
        fail("cannot map the arena");
}

void Arena::reserve()
{
    buffers.reserve(nslots);
    // place() refuses more than maxbuf bytes, so this bounds what one seal() after clear() can
    // append.
    before.reserve(nslots * maxbuf);
}

void Arena::clear()
{
    used = 0;
    buffers.clear();
    before.clear();
}

unsigned char* Arena::place(std::size_t size, Role role, const CK_ULONG* reported, std::size_t unit, bool attribute)
{
    if (used == nslots || size > maxbuf)
        return nullptr;
    unsigned char* p = pages->end(used) - size;
    std::memset(p, fill, size);
    buffers.push_back(Buffer{p, size, role, reported, unit, attribute, 0, used++});
    return p;
}

unsigned char* Arena::observerSlot(std::size_t size)
{
    return pages->end(nslots) - size;
}

void Arena::seal()
{
    for (Buffer& b : buffers) {
        b.saved = before.size();
        before.insert(before.end(), b.p, b.p + b.size);
        unsigned char* start = pages->begin(b.slot);
        // AddressSanitizer cannot poison the head of an 8-byte granule whose tail stays usable, so
        // the poison stops at the granule holding b.p. A 13-byte buffer starts 3 bytes into its
        // granule, and those 3 bytes get the canary instead.
        unsigned char* aligned = start + ((b.p - start) / 8) * 8;
        std::memset(aligned, canary, static_cast<std::size_t>(b.p - aligned));
        ASAN_POISON_MEMORY_REGION(start, static_cast<std::size_t>(aligned - start));
    }
}

void Arena::unseal()
{
    for (const Buffer& b : buffers) {
        unsigned char* start = pages->begin(b.slot);
        unsigned char* aligned = start + ((b.p - start) / 8) * 8;
        // The poison must go before the slot is reused: a larger buffer placed there later begins
        // lower, and place() fills it at once.
        ASAN_UNPOISON_MEMORY_REGION(start, static_cast<std::size_t>(aligned - start));
        for (unsigned char* q = aligned; q < b.p; ++q)
            if (*q != canary)
                fail("a write %td bytes before a buffer of %zu bytes", b.p - q, b.size);
    }
}

// Meaningful only after seal(), which sets b.saved. Testing `from` first keeps b.size - from from
// wrapping around.
bool Arena::unchangedFrom(const Buffer& b, std::size_t from) const
{
    return from >= b.size || std::memcmp(b.p + from, before.data() + b.saved + from, b.size - from) == 0;
}

const unsigned char* Arena::savedOf(const Buffer& b) const
{
    return before.data() + b.saved;
}

}  // namespace harness
