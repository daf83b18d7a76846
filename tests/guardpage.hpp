// SPDX-License-Identifier: MIT
// Memory that ends where an unreadable page begins, for the tests that show
// the module reads and writes no byte past what a caller hands it. The
// platform's calls live here and nowhere else in the tests. No test framework,
// so that the fuzzer can use it too.
#pragma once

#ifdef _WIN32
#include <windows.h>
#undef CreateMutex  // a member of CK_C_INITIALIZE_ARGS, not the Windows function
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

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
        : page(pageSize()), bytes((capacity + page - 1) / page * page), nslots(slots)
    {
        base = map(span() * nslots);
        if (base == nullptr)
            return;
        for (std::size_t i = 0; i < nslots; ++i)
            if (!protect(end(i), page, Access::none)) {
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
            if (bytes > 0 && !protect(begin(i), bytes, on ? Access::read : Access::readWrite))
                return false;
        return true;
    }

private:
    enum class Access { none, read, readWrite };

#ifdef _WIN32
    static std::size_t pageSize()
    {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return info.dwPageSize;
    }
    // Committed pages too are zero and take no memory until they are touched.
    static unsigned char* map(std::size_t n)
    {
        return static_cast<unsigned char*>(VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    }
    static bool protect(unsigned char* at, std::size_t n, Access a)
    {
        const DWORD how = a == Access::none ? PAGE_NOACCESS : a == Access::read ? PAGE_READONLY : PAGE_READWRITE;
        DWORD before = 0;
        return VirtualProtect(at, n, how, &before) != 0;
    }
    static void unmap(unsigned char* at, std::size_t) { VirtualFree(at, 0, MEM_RELEASE); }
#else
    static std::size_t pageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
    static unsigned char* map(std::size_t n)
    {
        void* m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        return m == MAP_FAILED ? nullptr : static_cast<unsigned char*>(m);
    }
    static bool protect(unsigned char* at, std::size_t n, Access a)
    {
        const int how = a == Access::none ? PROT_NONE : a == Access::read ? PROT_READ : PROT_READ | PROT_WRITE;
        return mprotect(at, n, how) == 0;
    }
    static void unmap(unsigned char* at, std::size_t n) { munmap(at, n); }
#endif

    std::size_t span() const { return bytes + page; }
    void release()
    {
        if (base != nullptr)
            unmap(base, span() * nslots);
        base = nullptr;
    }

    std::size_t page;
    std::size_t bytes;
    std::size_t nslots;
    unsigned char* base = nullptr;
};

}  // namespace vv
