// SPDX-License-Identifier: MIT
// Memory that ends where an unreadable page begins, for the tests that show
// the module reads and writes no byte past what a caller hands it. The
// platform's calls live here and nowhere else in the tests. No test framework,
// so that the fuzzer can use it too.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace vv {

// `slots` slots of `capacity` bytes each (rounded up to whole pages), each
// followed by a page that can be neither read nor written. The slots start
// writable and zero; untouched pages take no memory, so a slot may be far
// larger than what a test writes. Unmapped with the object.
class GuardPages {
public:
    explicit GuardPages(std::size_t capacity, std::size_t slots = 1)
        : page(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))), bytes((capacity + page - 1) / page * page),
          nslots(slots)
    {
        void* m = mmap(nullptr, span() * nslots, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
        if (m == MAP_FAILED)
            return;
        base = static_cast<unsigned char*>(m);
        for (std::size_t i = 0; i < nslots; ++i)
            if (mprotect(end(i), page, PROT_NONE) != 0) {
                release();
                return;
            }
    }
    ~GuardPages() { release(); }
    GuardPages(const GuardPages&) = delete;
    GuardPages& operator=(const GuardPages&) = delete;

    // Whether the memory and every unreadable page were had.
    bool ok() const { return base != nullptr; }
    // The bytes of one slot.
    std::size_t size() const { return bytes; }
    // Where slot `slot` begins, and where it ends: its unreadable page.
    unsigned char* begin(std::size_t slot = 0) const { return base + slot * span(); }
    unsigned char* end(std::size_t slot = 0) const { return begin(slot) + bytes; }

    // Copies `n` bytes to the end of a writable slot, so that the last of them
    // is the last readable byte. Where they begin; null if they do not fit.
    unsigned char* place(const void* from, std::size_t n, std::size_t slot = 0)
    {
        if (n > bytes)
            return nullptr;
        unsigned char* at = end(slot) - n;
        if (n > 0)
            std::memcpy(at, from, n);
        return at;
    }

    // Makes every slot read-only, so that a write faults too, or writable
    // again; false if the system refuses.
    bool readOnly(bool on)
    {
        for (std::size_t i = 0; i < nslots; ++i)
            if (bytes > 0 && mprotect(begin(i), bytes, on ? PROT_READ : PROT_READ | PROT_WRITE) != 0)
                return false;
        return true;
    }

private:
    std::size_t span() const { return bytes + page; }
    void release()
    {
        if (base != nullptr)
            munmap(base, span() * nslots);
        base = nullptr;
    }

    std::size_t page;
    std::size_t bytes;
    std::size_t nslots;
    unsigned char* base = nullptr;
};

}  // namespace vv
