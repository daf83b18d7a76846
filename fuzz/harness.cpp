// SPDX-License-Identifier: MIT
// libFuzzer harness: each input is a program of calls through the function
// list, with arguments drawn from the input, and an oracle checked after every
// call. The module's sources are linked in statically and instrumented, so the
// oracle reads the sessions' records and the login directly.
//
// Input: one header byte (bits 0-1: the state the program starts in, bit 2:
// DEBUG set, bits 3-5: more sessions on the front, bit 6: a fault schedule
// from the next three bytes, with DEBUG set), then calls, each one byte (the function list slot, mod 68)
// followed by its arguments; see the readers below. A program ends with its
// input or after `maxcalls` calls; an exhausted input reads as zero bytes.
//
// The oracle, after every call:
//   - no sanitizer report and no touch outside the buffers handed in: every
//     buffer ends where a PROT_NONE page begins, and what lies before it on
//     its pages is poisoned for AddressSanitizer;
//   - buffers the module only reads are unchanged; outputs are written only up
//     to the length the module reports, and not at all by a refusal (except
//     the needed length on CKR_BUFFER_TOO_SMALL and the records of
//     C_GetAttributeValue's three attribute codes);
//   - a refusal leaves what a caller can observe unchanged: the session
//     record, the token's flags and counts, the operation state record
//     (digest and pending search results); CKR_PIN_INCORRECT may change only
//     the PIN flags. Queries leave it unchanged even when they succeed;
//   - the entry guard answers first and in its order; a handle outside 1 to 4
//     is refused by every object function;
//   - the record's invariants hold: only CKF_DIGEST can be set, nfound is at
//     most 4, pending handles are 1 to 4.
//
//   - with DEBUG set, each call prints exactly its one trace line, and nothing
//     is printed without it.
//
// Built with VELMORVAULT_FUZZ_FRONT=1, the harness drives the front instead
// (the front's sources with the token's inside), and its programs interleave
// up to 64 sessions: a session handle argument names one of the open sessions
// or a handle that is not open. A model of each session alone (its flags, its
// digest as the primitives advance it, its pending search results) and of the
// one login is kept beside the front; after every call, each open session's
// record must be what its model predicts, a call must leave every session but
// the one it names exactly as it was, every digest handed out must be its
// model's, and the application's mutex must be free again. C_Initialize takes
// the application's mutex functions there, which the module never calls.
//
// State lasts the process, so every input starts with a reset through the
// API (see reset()). The one thing the API cannot undo is a locked user PIN;
// a call that could lock it runs, with the rest of its program, in a forked
// child, so the PIN of the fuzzing process never locks and every input
// replays the same way on its own.
#include "velmorvault/internal.hpp"

#include "../tests/guardpage.hpp"

#include <sanitizer/asan_interface.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace token;

static_assert(sizeof(CK_ULONG) == 8, "the harness is built for the 64-bit ABI");

#ifndef VELMORVAULT_FUZZ_FRONT
#define VELMORVAULT_FUZZ_FRONT 0
#endif

namespace {

CK_FUNCTION_LIST* f = nullptr;

constexpr unsigned slotOf(std::size_t offset)
{
    return static_cast<unsigned>((offset - offsetof(CK_FUNCTION_LIST, C_Initialize)) / sizeof(void*));
}
constexpr unsigned nfunctions = slotOf(offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent)) + 1;
static_assert(nfunctions == 68);

constexpr int maxcalls = 64;
constexpr std::size_t maxbuf = 4096;  // largest buffer; a larger stated size gets this much
constexpr CK_ULONG unavailable = CK_UNAVAILABLE_INFORMATION;
constexpr unsigned char fill = 0xA5;    // what output buffers hold before a call
constexpr unsigned char canary = 0xCB;  // the unpoisoned bytes just before a buffer

constexpr bool front = VELMORVAULT_FUZZ_FRONT;

bool tracing = false;
bool child = false;  // this process is the child that runs a locking call

// ---- what this input did, for the report -------------------------------------

struct Logged {
    const char* name;
    CK_RV rv;
};
std::vector<Logged> history;

[[noreturn]] void fail(const char* format, ...)
{
    std::fprintf(stderr, "\n==== VelmorVault oracle: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n==== calls of this input%s:\n", child ? " (in the child that may lock the PIN)" : "");
    for (const Logged& l : history)
        std::fprintf(stderr, "  %s -> 0x%lX\n", l.name, static_cast<unsigned long>(l.rv));
    std::fflush(stderr);
    std::abort();
}

// ---- the input ---------------------------------------------------------------

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : p(data), end(data + size) {}
    bool done() const { return p == end; }
    std::uint8_t byte() { return p == end ? 0 : *p++; }
    std::uint64_t u64()
    {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<std::uint64_t>(byte()) << (8 * i);
        return v;
    }
    void bytes(unsigned char* out, std::size_t n)
    {
        const std::size_t k = std::min(n, static_cast<std::size_t>(end - p));
        if (k > 0)
            std::memcpy(out, p, k);
        std::memset(out + k, 0, n - k);
        p += k;
    }

private:
    const std::uint8_t* p;
    const std::uint8_t* end;
};

// ---- buffers that fault one byte past their end ------------------------------

// What the module may do with a buffer:
//   in      read only (data, PINs, templates to match, saved states, arguments)
//   fixed   nothing at all (outputs of the refusing entry points)
//   out     written up to `reported` units by a call that succeeds, not at all
//           by a refusal
//   len     a length word: may take the needed length on CKR_OK and
//           CKR_BUFFER_TOO_SMALL
//   records C_GetAttributeValue's template: type and pValue never change;
//           ulValueLen on CKR_OK and the three attribute codes
enum class Role { in, fixed, out, len, records };

struct Buffer {
    unsigned char* p;
    std::size_t size;
    Role role;
    const CK_ULONG* reported;  // for out: how many units were written (null: all)
    std::size_t unit;
    bool attribute;  // an attribute value: C_GetAttributeValue's codes count as success
    std::size_t saved;  // offset of its contents before the call in Arena::before
    std::size_t slot;   // the arena's slot it ends in
};

class Arena {
public:
    static constexpr std::size_t nslots = 48;

    // A slot for each buffer of a call and one for the observer.
    void map()
    {
        pages.emplace(maxbuf + 64, nslots + 1);
        if (!pages->ok())
            fail("cannot map the arena");
    }

    // Room for every call, so that a run allocates nothing (libFuzzer runs an
    // input again, hunting for a leak, when its mallocs and frees differ).
    void reserve()
    {
        buffers.reserve(nslots);
        before.reserve(nslots * maxbuf);
    }

    void clear()
    {
        used = 0;
        buffers.clear();
        before.clear();
    }

    // A buffer of `size` bytes that ends where a PROT_NONE page begins. A size
    // of 0 gives a pointer to that page itself. Null once the slots run out.
    unsigned char* place(std::size_t size, Role role, const CK_ULONG* reported = nullptr, std::size_t unit = 1,
                         bool attribute = false)
    {
        if (used == nslots || size > maxbuf)
            return nullptr;
        unsigned char* p = pages->end(used) - size;
        std::memset(p, fill, size);
        buffers.push_back(Buffer{p, size, role, reported, unit, attribute, 0, used++});
        return p;
    }

    // The dedicated slot of the observer: the saved state it reads.
    unsigned char* observerSlot(std::size_t size) { return pages->end(nslots) - size; }

    void seal()
    {
        for (Buffer& b : buffers) {
            b.saved = before.size();
            before.insert(before.end(), b.p, b.p + b.size);
            unsigned char* start = pages->begin(b.slot);
            unsigned char* aligned = start + ((b.p - start) / 8) * 8;
            std::memset(aligned, canary, static_cast<std::size_t>(b.p - aligned));
            ASAN_POISON_MEMORY_REGION(start, static_cast<std::size_t>(aligned - start));
        }
    }

    void unseal()
    {
        for (const Buffer& b : buffers) {
            unsigned char* start = pages->begin(b.slot);
            unsigned char* aligned = start + ((b.p - start) / 8) * 8;
            ASAN_UNPOISON_MEMORY_REGION(start, static_cast<std::size_t>(aligned - start));
            for (unsigned char* q = aligned; q < b.p; ++q)
                if (*q != canary)
                    fail("a write %td bytes before a buffer of %zu bytes", b.p - q, b.size);
        }
    }

    // Whether buffer `b` is unchanged from byte `from` on.
    bool unchangedFrom(const Buffer& b, std::size_t from) const
    {
        return from >= b.size || std::memcmp(b.p + from, before.data() + b.saved + from, b.size - from) == 0;
    }

    const unsigned char* savedOf(const Buffer& b) const { return before.data() + b.saved; }

    std::vector<Buffer> buffers;

private:
    std::optional<vv::GuardPages> pages;
    std::size_t used = 0;
    std::vector<unsigned char> before;
};

Arena arena;

// ---- the application's callbacks ---------------------------------------------------

// The module must never call the mutex functions; the front makes its lock of
// them, and each call must leave the one mutex free again.
struct Mutexes {
    int made = 0;
    int destroyed = 0;
    int held = 0;              // of all of them
    bool createFails = false;  // CreateMutex answers CKR_HOST_MEMORY
    bool locked[4096] = {};
};
Mutexes mutexes;
int appmutexes[4096];  // what CreateMutex hands out, in turn: enough for every call of a program

int mutexIndex(CK_VOID_PTR mutex)
{
    if (!front)
        fail("the module called a mutex function");
    const auto* m = static_cast<const int*>(mutex);
    if (m < appmutexes || m >= appmutexes + mutexes.made)
        fail("the front used a mutex that CreateMutex did not make");
    return static_cast<int>(m - appmutexes);
}
CK_RV createMutex(CK_VOID_PTR_PTR mutex)
{
    if (!front)
        fail("the module called a mutex function");
    if (mutexes.createFails)
        return CKR_HOST_MEMORY;
    if (mutexes.made == static_cast<int>(std::size(appmutexes)))
        fail("the front made more mutexes than a program's calls can ask for");
    *mutex = &appmutexes[mutexes.made++];
    return CKR_OK;
}
CK_RV destroyMutex(CK_VOID_PTR mutex)
{
    if (mutexes.locked[mutexIndex(mutex)])
        fail("the front destroyed a mutex that it held");
    ++mutexes.destroyed;
    return CKR_OK;
}
CK_RV lockMutex(CK_VOID_PTR mutex)
{
    bool& locked = mutexes.locked[mutexIndex(mutex)];
    if (locked)
        fail("the front locked a mutex again while holding it");
    locked = true;
    ++mutexes.held;
    return CKR_OK;
}
CK_RV unlockMutex(CK_VOID_PTR mutex)
{
    bool& locked = mutexes.locked[mutexIndex(mutex)];
    if (!locked)
        fail("the front unlocked a mutex that it did not hold");
    locked = false;
    --mutexes.held;
    return CKR_OK;
}
CK_RV trapNotify(CK_SESSION_HANDLE, CK_NOTIFICATION, CK_VOID_PTR)
{
    fail("the module called the application's Notify");
}

// ---- values worth offering -------------------------------------------------------

const CK_ULONG specials[] = {~0UL,       ~0UL - 1,    0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                             0x100000000, 0x100000008, 0x100000078, 1143,       1144,
                             1145,        256,         maxbuf,     maxbuf + 1, 0xFFFF};

// Values of the token's attributes, so that searches can match.
std::vector<std::string> dictionary;

void makeDictionary()
{
    for (CK_ULONG v : {0UL, 1UL, 2UL, 3UL, 5UL})
        dictionary.emplace_back(reinterpret_cast<const char*>(&v), sizeof v);
    dictionary.emplace_back("\1", 1);
    dictionary.emplace_back("\0", 1);
    dictionary.emplace_back("\1\2\3\4\5\6\7\10\11", 9);
    dictionary.emplace_back("A data object", 14);
    dictionary.emplace_back("An Application", 15);
    dictionary.emplace_back("\xCA\xFE\xBA\xBE\xDE\xAD\xBE\xEF", 8);
    dictionary.emplace_back("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01", 11);
    dictionary.emplace_back("\x11\x12\x13\x14\x15\x16", 6);
    dictionary.emplace_back("\1\0\1", 3);
    dictionary.emplace_back("", 0);
    dictionary.emplace_back("19990101", 8);
}

const CK_ATTRIBUTE_TYPE attributeTypes[] = {
    CKA_CLASS,         CKA_TOKEN,   CKA_PRIVATE,          CKA_LABEL,   CKA_APPLICATION,    CKA_VALUE,
    CKA_OBJECT_ID,     CKA_CERTIFICATE_TYPE, CKA_ISSUER,  CKA_SERIAL_NUMBER, CKA_KEY_TYPE, CKA_SUBJECT,
    CKA_ID,            CKA_SENSITIVE, CKA_DECRYPT,        CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
    CKA_PRIME_1,       CKA_COEFFICIENT, CKA_START_DATE,   CKA_HW_FEATURE_TYPE, CKA_MODIFIABLE, CKA_AUTH_PIN_FLAGS,
};

std::vector<unsigned char> lastsaved;  // the last state C_GetOperationState handed out

// ---- the front's sessions, each as it would be alone --------------------------------

constexpr CK_ULONG maxsessions = 64;
using Context = decltype(OperationState::context);

// One session's operation, as that session's own calls make it.
struct Shadow {
    bool digest;
    std::uint32_t mechanism;
    Context context;  // advanced with the primitives
    std::uint32_t nfound;
    std::uint32_t found[maxobjects];
};

struct Model {
    bool initialized = false;
    bool user = false;  // the login is the token's, for every session
    bool open[maxsessions] = {};
    CK_FLAGS flags[maxsessions] = {};
    Shadow op[maxsessions] = {};
    CK_ULONG count = 0;

    bool isOpen(CK_ULONG h) const { return h >= 1 && h <= maxsessions && open[h - 1]; }
    CK_SESSION_HANDLE lowestFree() const
    {
        for (CK_SESSION_HANDLE h = 1; h <= maxsessions; ++h)
            if (!open[h - 1])
                return h;
        return CK_INVALID_HANDLE;
    }
    // The open session of rank k, from 0 in ascending order; k < count.
    CK_SESSION_HANDLE nth(CK_ULONG k) const
    {
        for (CK_SESSION_HANDLE h = 1; h <= maxsessions; ++h)
            if (open[h - 1] && k-- == 0)
                return h;
        return CK_INVALID_HANDLE;
    }
    void add(CK_SESSION_HANDLE h, CK_FLAGS sessionFlags)
    {
        open[h - 1] = true;
        flags[h - 1] = sessionFlags;
        op[h - 1] = {};
        ++count;
    }
    void remove(CK_SESSION_HANDLE h)
    {
        open[h - 1] = false;
        if (--count == 0)
            user = false;
    }
    void closeAll()
    {
        const bool was = initialized;
        *this = {};
        initialized = was;
    }
};
Model model;

// Mostly one of the open sessions, by rank; else a handle that is not open.
CK_SESSION_HANDLE frontSession(std::uint8_t b)
{
    if (b < 0xE0 && model.count > 0)
        return model.nth(b % model.count);
    const CK_SESSION_HANDLE notOpen[] = {model.lowestFree(), 0, maxsessions + 1, ~0UL, 0x100000001};
    return notOpen[b % std::size(notOpen)];
}

// ---- one call: its arguments, read from the input --------------------------------

enum class Guard { none, inverted, library, slot, session };

struct Call {
    Input& in;
    const char* name = "";
    Guard guard = Guard::none;
    CK_ULONG id = 0;          // the slot ID or session handle passed
    bool objectCall = false;  // takes an object handle right after the guard
    CK_OBJECT_HANDLE object = 1;
    bool pure = false;        // changes no state even when it succeeds

    // What the front's model reads of the call once it has returned.
    const unsigned char* data = nullptr;  // digest input or a saved state
    CK_ULONG dataLen = 0;
    const void* out = nullptr;         // a digest, a saved state, found handles, a new session's handle
    const CK_ULONG* outLen = nullptr;  // their length or count
    CK_ULONG value = 0;                // C_FindObjects' maximum, C_OpenSession's flags
    const CK_MECHANISM* mech = nullptr;

    CK_ULONG number()
    {
        const std::uint8_t b = in.byte();
        if (b < 0xF0)
            return b;
        if (b == 0xFF)
            return static_cast<CK_ULONG>(in.u64());
        return specials[b - 0xF0];
    }
    // Mostly a valid pointer: one selector byte, null for 3 mod 4.
    bool present() { return (in.byte() & 3) != 3; }

    CK_SESSION_HANDLE session()
    {
        if (front)
            return id = frontSession(in.byte());
        static const CK_SESSION_HANDLE handles[] = {1, 1, 1, 1, 1, 0, 2, ~0UL, 0x100000001};
        return id = handles[in.byte() % std::size(handles)];
    }
    CK_SLOT_ID slot()
    {
        static const CK_SLOT_ID slots[] = {0, 0, 0, 0, 1, 2, ~0UL, 0x100000000};
        return id = slots[in.byte() % std::size(slots)];
    }
    CK_OBJECT_HANDLE objectHandle()
    {
        static const CK_OBJECT_HANDLE handles[] = {1, 2, 3, 4, 0, 5, ~0UL, 0x100000003};
        objectCall = true;
        return object = handles[in.byte() % std::size(handles)];
    }
    CK_OBJECT_HANDLE key()
    {
        static const CK_OBJECT_HANDLE keys[] = {0, 0, 0, 1, 2, ~0UL};
        return keys[in.byte() % std::size(keys)];
    }

    template <class T>
    T* record(Role role)
    {
        return present() ? reinterpret_cast<T*>(arena.place(sizeof(T), role)) : nullptr;
    }

    // Bytes the module reads, exactly as many as it is told.
    unsigned char* input(CK_ULONG& len)
    {
        const bool p = present();
        len = number();
        if (!p)
            return nullptr;
        if (len > maxbuf)
            len %= maxbuf + 1;
        unsigned char* b = arena.place(len, Role::in);
        if (b != nullptr)
            in.bytes(b, len);
        return b;
    }

    // A PIN: read only when its length is the stored PIN's, so any length goes.
    unsigned char* pin(CK_ULONG& len)
    {
        const bool p = present();
        len = number();
        const std::uint8_t mode = in.byte();
        if (!p)
            return nullptr;
        const std::size_t size = std::min<CK_ULONG>(len, 64);
        unsigned char* b = arena.place(size, Role::in);
        if (b == nullptr)
            return nullptr;
        std::memset(b, 0, size);
        switch (mode % 3) {
        case 0:
            std::memcpy(b, "tumbleaf", std::min<std::size_t>(size, 8));
            break;
        case 1:
            std::memcpy(b, "90817263", std::min<std::size_t>(size, 8));
            break;
        default:
            in.bytes(b, size);
        }
        return b;
    }

    // An output whose capacity in `unit`s the caller states in *pulLen.
    unsigned char* sized(CK_ULONG*& pulLen, std::size_t unit, Role role, Role lenRole)
    {
        const bool buf = present();
        const bool lenp = present();
        const CK_ULONG capacity = number();
        pulLen = lenp ? reinterpret_cast<CK_ULONG*>(arena.place(sizeof(CK_ULONG), lenRole)) : nullptr;
        if (pulLen != nullptr)
            *pulLen = capacity;
        if (!buf)
            return nullptr;
        const std::size_t n = std::min<CK_ULONG>(capacity, maxbuf / unit);
        return arena.place(n * unit, role, pulLen, unit);
    }

    // An output the module fills completely, as long as it is told.
    unsigned char* filled(CK_ULONG& len)
    {
        const bool p = present();
        len = number();
        if (!p)
            return nullptr;
        if (len > maxbuf)
            len %= maxbuf + 1;
        return arena.place(len, Role::out);
    }

    // 0 to 8 records of random types, each value null or a valid buffer of
    // min(ulValueLen, maxbuf) bytes: a dictionary value or input bytes.
    CK_ATTRIBUTE_PTR attributes(CK_ULONG& count, bool outputs)
    {
        const bool p = present();
        count = in.byte() % 9;
        if (!p)
            return nullptr;
        auto* t = reinterpret_cast<CK_ATTRIBUTE*>(
            arena.place(count * sizeof(CK_ATTRIBUTE), outputs ? Role::records : Role::in));
        if (t == nullptr)
            return nullptr;
        for (CK_ULONG i = 0; i < count; ++i) {
            const std::uint8_t tb = in.byte();
            if (tb < std::size(attributeTypes)) {
                t[i].type = attributeTypes[tb];
            } else {
                t[i].type = static_cast<CK_ATTRIBUTE_TYPE>(in.u64() & 0xFFFFFFFF);
            }
            const bool v = present();
            const std::uint8_t mode = in.byte();
            const std::string* value = nullptr;
            if (mode % 2 == 0) {
                value = &dictionary[in.byte() % dictionary.size()];
                t[i].ulValueLen = value->size();
            } else {
                t[i].ulValueLen = number();
            }
            t[i].pValue = nullptr;
            if (!v)
                continue;
            const std::size_t size = std::min<CK_ULONG>(t[i].ulValueLen, maxbuf);
            unsigned char* b = arena.place(size, outputs ? Role::out : Role::in, &t[i].ulValueLen, 1, true);
            if (b == nullptr)
                continue;
            if (value != nullptr)
                std::memcpy(b, value->data(), std::min(size, value->size()));
            else if (!outputs)
                in.bytes(b, size);
            t[i].pValue = b;
        }
        return t;
    }

    CK_MECHANISM_TYPE mechanismType()
    {
        static const CK_MECHANISM_TYPE types[] = {CKM_MD5, CKM_SHA_1, CKM_RSA_PKCS, CKM_MD5_HMAC, 0};
        const std::uint8_t b = in.byte() % (std::size(types) + 1);
        return b < std::size(types) ? types[b] : number();
    }

    CK_MECHANISM_PTR mechanism()
    {
        auto* m = record<CK_MECHANISM>(Role::in);
        if (m == nullptr)
            return nullptr;
        m->mechanism = mechanismType();
        CK_ULONG len = 0;
        m->pParameter = input(len);
        m->ulParameterLen = len;
        return m;
    }

    CK_C_INITIALIZE_ARGS_PTR initArgs()
    {
        auto* a = record<CK_C_INITIALIZE_ARGS>(Role::in);
        if (a == nullptr)
            return nullptr;
        const std::uint8_t b = in.byte();
        a->CreateMutex = (b & 1) ? createMutex : nullptr;
        a->DestroyMutex = (b & 2) ? destroyMutex : nullptr;
        a->LockMutex = (b & 4) ? lockMutex : nullptr;
        a->UnlockMutex = (b & 8) ? unlockMutex : nullptr;
        mutexes.createFails = (b & 32) != 0;
        a->flags = number();
        a->pReserved = (b & 16) ? arena.place(8, Role::fixed) : nullptr;
        return a;
    }

    // A word for a saved state, mostly at a boundary of what a restore accepts.
    std::uint32_t boundary()
    {
        static const std::uint32_t values[] = {0, 1, 2, 3, 4, 5, 6, CKM_MD5, CKM_SHA_1, CKF_DIGEST, CKF_DIGEST | 1,
                                               0xFFFFFFFF};
        const std::uint8_t b = in.byte();
        return b < 0xC0 ? values[b % std::size(values)] : static_cast<std::uint32_t>(number());
    }

    // A saved state: the last one handed out, input bytes, or a mix.
    unsigned char* state(CK_ULONG& len)
    {
        len = number();
        const bool p = present();
        const std::uint8_t mode = in.byte();
        if (!p)
            return nullptr;
        const std::size_t size = std::min<CK_ULONG>(len, 256);
        unsigned char* b = arena.place(size, Role::in);
        if (b == nullptr)
            return nullptr;
        unsigned char image[256] = {};
        const std::uint32_t digestbit = CKF_DIGEST;
        switch (mode % 4) {
        case 1:
            in.bytes(image, sizeof image);
            break;
        case 2:
            std::memcpy(image, &digestbit, sizeof digestbit);
            in.bytes(image + 4, sizeof image - 4);
            break;
        default:
            if (lastsaved.empty())
                std::memcpy(image, &digestbit, sizeof digestbit);
            else
                std::memcpy(image, lastsaved.data(), lastsaved.size());
            if (mode % 4 == 3) {
                // Mostly a word that means something: flags, mechanism, nfound, found.
                static const std::size_t meaningful[] = {0, 1, 25, 25, 26, 27, 28, 29};
                const std::uint8_t w = in.byte();
                const std::size_t word = w < 0xC0 ? meaningful[w % std::size(meaningful)] : w % 30;
                const std::uint32_t v = boundary();
                std::memcpy(image + 4 * word, &v, sizeof v);
            }
        }
        std::memcpy(b, image, size);
        return b;
    }

    template <class F>
    CK_RV run(F&& call)
    {
        arena.seal();
        const CK_RV rv = call();
        arena.unseal();
        return rv;
    }
};

// ---- what a caller can observe -----------------------------------------------

struct Observed {
    int initialized;
    int session;
    CK_SESSION_INFO sessioninfo;  // the record itself, also while closed
    OperationState opstate;       // digest and pending search results
    CK_RV sessionRv;
    CK_SESSION_INFO apiSession;
    CK_RV tokenRv;
    CK_FLAGS tokenFlags;
    CK_ULONG sessionCount;
    CK_ULONG rwSessionCount;
    CK_RV stateRv;
    CK_ULONG stateLen;
    unsigned char state[120];
    // The front's open sessions, entry h - 1 for session h: its info, and its
    // record as the token holds it while that session is the one named.
    struct Session {
        CK_ULONG open;  // 1 for a session the calls have open
        CK_RV rv;
        CK_SESSION_INFO info;
        OperationState record;
    } sessions[front ? maxsessions : 1];
};

constexpr CK_FLAGS pinflags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED |
                              CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;

bool sameInternals(const Observed& a, const Observed& b)
{
    return a.initialized == b.initialized && a.session == b.session &&
           std::memcmp(&a.sessioninfo, &b.sessioninfo, sizeof a.sessioninfo) == 0 &&
           std::memcmp(&a.opstate, &b.opstate, sizeof a.opstate) == 0;
}

// The token's own record of session h, or an empty one while h is not open.
const OperationState& recordOf(CK_SESSION_HANDLE h)
{
    static const OperationState none = {};
    const Session* s = findSession(h);
    return s != nullptr ? s->operation : none;
}

// Session 1 as the token holds it: its info, from its flags and the login.
CK_SESSION_INFO infoOf(CK_SESSION_HANDLE h)
{
    CK_SESSION_INFO info;
    std::memset(&info, 0, sizeof info);
    if (const Session* s = findSession(h))
        info = {slotid, sessionState(*s), s->flags, 0};
    return info;
}

void readInternals(Observed& o)
{
    o.initialized = initialized;
    o.session = anySession() ? 1 : 0;
    o.sessioninfo = infoOf(1);
    std::memcpy(&o.opstate, &recordOf(1), sizeof o.opstate);
}

// A program with a fault schedule: the observer's own calls go through the
// schedule too, and may answer with an injected code, so only what the token
// holds is observed then.
bool scheduledProgram = false;

Observed observe()
{
    Observed o;
    std::memset(&o, 0, sizeof o);
    readInternals(o);
    if (scheduledProgram)
        return o;
    o.sessionRv = f->C_GetSessionInfo(1, &o.apiSession);
    CK_TOKEN_INFO token;
    std::memset(&token, 0, sizeof token);
    o.tokenRv = f->C_GetTokenInfo(0, &token);
    o.tokenFlags = token.flags;
    o.sessionCount = token.ulSessionCount;
    o.rwSessionCount = token.ulRwSessionCount;
    unsigned char* saved = arena.observerSlot(sizeof o.state);
    std::memset(saved, 0, sizeof o.state);
    o.stateLen = sizeof o.state;
    o.stateRv = f->C_GetOperationState(1, saved, &o.stateLen);
    std::memcpy(o.state, saved, sizeof o.state);
    if constexpr (front) {
        for (CK_SESSION_HANDLE h = 1; h <= maxsessions; ++h) {
            if (!model.isOpen(h))
                continue;
            Observed::Session& s = o.sessions[h - 1];
            s.open = 1;
            s.rv = f->C_GetSessionInfo(h, &s.info);
            std::memcpy(&s.record, &recordOf(h), sizeof s.record);
        }
        readInternals(o);
        return o;
    }
    Observed again;
    std::memset(&again, 0, sizeof again);
    readInternals(again);
    if (!sameInternals(o, again))
        fail("observing the token changed it");
    return o;
}

// The first field that differs, or null.
const char* difference(const Observed& a, const Observed& b, CK_FLAGS flagsMask)
{
    if (a.initialized != b.initialized)
        return "the initialised flag";
    if (a.session != b.session)
        return "the session-open flag";
    if (std::memcmp(&a.sessioninfo, &b.sessioninfo, sizeof a.sessioninfo) != 0)
        return "the session record";
    if (a.opstate.flags != b.opstate.flags || a.opstate.mechanism != b.opstate.mechanism)
        return "the operation bits or the digest mechanism";
    if (std::memcmp(&a.opstate.context, &b.opstate.context, sizeof a.opstate.context) != 0)
        return "the digest context";
    if (a.opstate.nfound != b.opstate.nfound ||
        std::memcmp(a.opstate.found, b.opstate.found, sizeof a.opstate.found) != 0)
        return "the pending search results";
    if (a.sessionRv != b.sessionRv || std::memcmp(&a.apiSession, &b.apiSession, sizeof a.apiSession) != 0)
        return "the session info";
    if (a.tokenRv != b.tokenRv || ((a.tokenFlags ^ b.tokenFlags) & flagsMask) != 0)
        return "the token flags";
    if (a.sessionCount != b.sessionCount || a.rwSessionCount != b.rwSessionCount)
        return "the token's session counts";
    if (a.stateRv != b.stateRv || a.stateLen != b.stateLen || std::memcmp(a.state, b.state, sizeof a.state) != 0)
        return "the saved operation state";
    if (std::memcmp(a.sessions, b.sessions, sizeof a.sessions) != 0)
        return "the info or operation record of a session";
    return nullptr;
}

void checkRecord(const OperationState& record, const char* after)
{
    if ((record.flags & ~static_cast<std::uint32_t>(CKF_DIGEST)) != 0)
        fail("after %s: operation bits 0x%X besides CKF_DIGEST", after, record.flags);
    if (record.nfound > maxobjects)
        fail("after %s: nfound is %u", after, record.nfound);
    for (std::uint32_t i = 0; i < record.nfound; ++i)
        if (record.found[i] < 1 || record.found[i] > maxobjects)
            fail("after %s: pending result %u is handle %u", after, i, record.found[i]);
}

void checkInvariants(const char* after)
{
    checkRecord(recordOf(1), after);
    const int init = initialized;
    if (init != 0 && init != 1)
        fail("after %s: initialized %d", after, init);
    if (init && findSession(1) != nullptr) {
        const CK_SESSION_INFO info = infoOf(1);
        if (info.state != CKS_RO_PUBLIC_SESSION && info.state != CKS_RO_USER_FUNCTIONS)
            fail("after %s: session state %lu", after, static_cast<unsigned long>(info.state));
        if (!(info.flags & CKF_SERIAL_SESSION) || (info.flags & CKF_RW_SESSION))
            fail("after %s: session flags 0x%lX", after, static_cast<unsigned long>(info.flags));
    }
}

// ---- the buffers after a call ----------------------------------------------------

bool attributeCode(CK_RV rv)
{
    return rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_BUFFER_TOO_SMALL;
}

void checkBuffers(const Call& c, CK_RV rv, bool attributeCall)
{
    const bool attrDone = attributeCall && (rv == CKR_OK || attributeCode(rv));
    for (const Buffer& b : arena.buffers) {
        std::size_t from = 0;  // bytes from here on must be unchanged
        switch (b.role) {
        case Role::in:
        case Role::fixed:
            break;
        case Role::len:
            if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
                from = b.size;
            break;
        case Role::records: {
            const auto* now = reinterpret_cast<const CK_ATTRIBUTE*>(b.p);
            const auto* was = reinterpret_cast<const CK_ATTRIBUTE*>(arena.savedOf(b));
            for (std::size_t i = 0; i < b.size / sizeof(CK_ATTRIBUTE); ++i) {
                CK_ATTRIBUTE old;  // the saved bytes need not be aligned
                std::memcpy(&old, was + i, sizeof old);
                if (now[i].type != old.type || now[i].pValue != old.pValue)
                    fail("%s changed the type or pValue of record %zu", c.name, i);
            }
            if (attrDone)
                from = b.size;
            break;
        }
        case Role::out:
            if (b.attribute ? attrDone : rv == CKR_OK) {
                if (b.reported == nullptr)
                    from = b.size;
                else if (*b.reported == unavailable)
                    from = 0;
                else
                    from = std::min<CK_ULONG>(*b.reported, b.size / b.unit) * b.unit;
            }
            break;
        }
        if (!arena.unchangedFrom(b, from))
            fail("%s answered 0x%lX and wrote into a buffer of %zu bytes from byte %zu on, where it may not", c.name,
                 static_cast<unsigned long>(rv), b.size, from);
    }
}

// ---- the guard, as the behaviour orders it -----------------------------------------

CK_RV expectedGuard(const Call& c, const Observed& before)
{
    switch (c.guard) {
    case Guard::none:
        return CKR_OK;
    case Guard::inverted:
        return before.initialized ? CKR_CRYPTOKI_ALREADY_INITIALIZED : CKR_OK;
    case Guard::library:
        return before.initialized ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
    case Guard::slot:
        if (!before.initialized)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        return c.id == 0 ? CKR_OK : CKR_SLOT_ID_INVALID;
    case Guard::session:
        if (!before.initialized)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (!before.session)
            return CKR_SESSION_CLOSED;
        if constexpr (front)
            return model.isOpen(c.id) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
        return c.id == 1 ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
    }
    return CKR_GENERAL_ERROR;
}

bool guardCode(CK_RV rv)
{
    return rv == CKR_CRYPTOKI_NOT_INITIALIZED || rv == CKR_SESSION_CLOSED || rv == CKR_SESSION_HANDLE_INVALID ||
           rv == CKR_SLOT_ID_INVALID;
}

void checkGuard(const Call& c, const Observed& before, CK_RV rv)
{
    const CK_RV expected = expectedGuard(c, before);
    if (expected != CKR_OK) {
        if (rv != expected)
            fail("%s answered 0x%lX where its guard answers 0x%lX", c.name, static_cast<unsigned long>(rv),
                 static_cast<unsigned long>(expected));
        return;
    }
    if (c.guard != Guard::none && guardCode(rv))
        fail("%s answered the guard code 0x%lX after its guard passed", c.name, static_cast<unsigned long>(rv));
    if (c.objectCall && (c.object == 0 || c.object > maxobjects) && rv != CKR_OBJECT_HANDLE_INVALID)
        fail("%s answered 0x%lX for object handle 0x%lX", c.name, static_cast<unsigned long>(rv),
             static_cast<unsigned long>(c.object));
}

// ---- the locking modes ---------------------------------------------------------------

// The module takes no locking mode. The front takes them all but a partial set
// of callbacks, and makes its lock of the application's mutex unless the OS
// mutex may be used as well; a refusal creates no mutex.
// The front makes one mutex for each of its locks: the session table, each
// session, the login, the random sequence and the fault schedule.
constexpr int frontmutexes = static_cast<int>(maxsessions) + 4;

void checkInitialize(const CK_C_INITIALIZE_ARGS* args, CK_RV rv, int created)
{
    const int callbacks = args == nullptr ? 0
                                          : (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                                                (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    const bool os = args != nullptr && (args->flags & CKF_OS_LOCKING_OK);
    if (rv == CKR_OK && args != nullptr && args->pReserved != nullptr)
        fail("C_Initialize accepted pReserved");
    if constexpr (!front) {
        if (rv == CKR_OK && (callbacks == 4 || os))
            fail("C_Initialize accepted a locking mode");
        return;
    }
    if (rv == CKR_OK && callbacks != 0 && callbacks != 4)
        fail("C_Initialize accepted %d of the four mutex functions", callbacks);
    const int expected = rv == CKR_OK && callbacks == 4 && !os ? frontmutexes : 0;
    if (created != expected)
        fail("C_Initialize answered 0x%lX and created %d mutexes, not %d", static_cast<unsigned long>(rv), created,
             expected);
}

// ---- the front's sessions after a call -----------------------------------------------

CK_ULONG digestLength(std::uint32_t mechanism)
{
    return mechanism == CKM_MD5 ? 16 : mechanism == CKM_SHA_1 ? 20 : 0;
}

void absorb(std::uint32_t mechanism, Context& context, const unsigned char* data, CK_ULONG len)
{
    if (mechanism == CKM_MD5)
        MD5Update(&context.md5, data, static_cast<std::uint32_t>(len));
    else
        SHA1Update(&context.sha1, data, static_cast<std::uint32_t>(len));
}

// The digest that a copy of `context` ends in, with `data` taken in last.
void finish(std::uint32_t mechanism, Context context, const unsigned char* data, CK_ULONG len, unsigned char* out)
{
    absorb(mechanism, context, data, len);
    if (mechanism == CKM_MD5)
        MD5Final(out, &context.md5);
    else
        SHA1Final(out, &context.sha1);
}

Shadow shadowOf(const OperationState& record)
{
    Shadow s = {};
    s.digest = (record.flags & CKF_DIGEST) != 0;
    s.mechanism = record.mechanism;
    s.context = record.context;
    s.nfound = std::min<std::uint32_t>(record.nfound, maxobjects);
    std::memcpy(s.found, record.found, sizeof s.found);
    return s;
}

// How `record` differs from the operation its session's model predicts, or
// null. Digests compare by what they would end in, not byte for byte: the
// model's context and the token's may differ where no digest reads them.
const char* differs(const Shadow& model, const OperationState& record)
{
    if (((record.flags & CKF_DIGEST) != 0) != model.digest)
        return "whether a digest is active";
    if (model.digest) {
        if (record.mechanism != model.mechanism)
            return "the digest mechanism";
        if (digestLength(model.mechanism) == 0) {
            if (std::memcmp(&record.context, &model.context, sizeof model.context) != 0)
                return "the context of a digest with no mechanism";
        } else {
            unsigned char a[20];
            unsigned char b[20];
            finish(model.mechanism, record.context, nullptr, 0, a);
            finish(model.mechanism, model.context, nullptr, 0, b);
            if (std::memcmp(a, b, digestLength(model.mechanism)) != 0)
                return "the digest in progress";
        }
    }
    if (record.nfound != model.nfound ||
        std::memcmp(record.found, model.found, model.nfound * sizeof model.found[0]) != 0)
        return "the pending search results";
    return nullptr;
}

// Before the user logs in, only the data object (2) and the certificate (3) are visible.
bool visible(std::uint32_t h)
{
    return model.user || h == 2 || h == 3;
}

// Advances the model by what the call did and checks what it handed out: each
// session alone predicts its answers and results.
void advance(unsigned op, const Call& c, CK_RV rv)
{
    const bool named = c.guard == Guard::session && model.isOpen(c.id);
    Shadow* s = named ? &model.op[c.id - 1] : nullptr;
    switch (op) {
#define VV_SLOT(fn) slotOf(offsetof(CK_FUNCTION_LIST, fn))
    case VV_SLOT(C_DigestUpdate):
    case VV_SLOT(C_Digest):
    case VV_SLOT(C_DigestFinal):
    case VV_SLOT(C_GetOperationState):
        if (named && (rv == CKR_OPERATION_NOT_INITIALIZED) == s->digest)
            fail("%s answered 0x%lX for session %lu, whose own calls %s a digest", c.name,
                 static_cast<unsigned long>(rv), static_cast<unsigned long>(c.id), s->digest ? "began" : "never began");
        break;
    case VV_SLOT(C_OpenSession):
        if (model.initialized && c.id == 0 && (rv == CKR_SESSION_COUNT) != (model.count == maxsessions))
            fail("C_OpenSession answered 0x%lX with %lu sessions open", static_cast<unsigned long>(rv),
                 static_cast<unsigned long>(model.count));
        break;
    default:
        break;
    }
    if (rv != CKR_OK)
        return;
    switch (op) {
    case VV_SLOT(C_Initialize):
        model = {};
        model.initialized = true;
        break;
    case VV_SLOT(C_Finalize):
        if (mutexes.made != mutexes.destroyed)
            fail("C_Finalize left the application's mutex undestroyed");
        model = {};
        break;
    case VV_SLOT(C_OpenSession): {
        CK_SESSION_HANDLE h = 0;
        std::memcpy(&h, c.out, sizeof h);
        if (h != model.lowestFree())
            fail("C_OpenSession opened session %lu, not the lowest free, %lu", static_cast<unsigned long>(h),
                 static_cast<unsigned long>(model.lowestFree()));
        model.add(h, c.value);
        break;
    }
    case VV_SLOT(C_CloseSession):
        model.remove(c.id);
        break;
    case VV_SLOT(C_CloseAllSessions):
        model.closeAll();
        break;
    case VV_SLOT(C_Login):
        model.user = true;
        break;
    case VV_SLOT(C_Logout):
        model.user = false;
        break;
    case VV_SLOT(C_DigestInit):
        s->digest = true;
        s->mechanism = static_cast<std::uint32_t>(c.mech->mechanism);
        s->context = {};
        if (s->mechanism == CKM_MD5)
            MD5Init(&s->context.md5);
        else
            SHA1Init(&s->context.sha1);
        break;
    case VV_SLOT(C_DigestUpdate):
        absorb(s->mechanism, s->context, c.data, c.dataLen);
        break;
    case VV_SLOT(C_Digest):
    case VV_SLOT(C_DigestFinal): {
        const CK_ULONG length = digestLength(s->mechanism);
        if (*c.outLen != length)
            fail("%s gave a length of %lu for a digest of %lu bytes", c.name, static_cast<unsigned long>(*c.outLen),
                 static_cast<unsigned long>(length));
        if (c.out == nullptr)
            break;
        unsigned char expected[20];
        finish(s->mechanism, s->context, c.data, c.dataLen, expected);
        if (std::memcmp(c.out, expected, length) != 0)
            fail("%s handed out a digest that session %lu's own calls do not give", c.name,
                 static_cast<unsigned long>(c.id));
        s->digest = false;
        break;
    }
    case VV_SLOT(C_GetOperationState):
        if (c.out != nullptr) {
            OperationState handed;
            std::memcpy(&handed, c.out, sizeof handed);
            if (const char* what = differs(*s, handed))
                fail("C_GetOperationState handed out a state of session %lu that differs in %s",
                     static_cast<unsigned long>(c.id), what);
        }
        break;
    case VV_SLOT(C_SetOperationState): {
        OperationState restored;
        std::memcpy(&restored, c.data, sizeof restored);
        *s = shadowOf(restored);
        break;
    }
    case VV_SLOT(C_FindObjectsInit):
    {
        // What matches is the token's rule, the same in every session: taken
        // from this session's record.
        const OperationState& record = recordOf(c.id);
        for (std::uint32_t i = 1; i < record.nfound; ++i)
            if (record.found[i - 1] >= record.found[i])
                fail("C_FindObjectsInit recorded its results out of ascending order");
        s->nfound = std::min<std::uint32_t>(record.nfound, maxobjects);
        std::memcpy(s->found, record.found, sizeof s->found);
    }
        break;
    case VV_SLOT(C_FindObjects): {
        CK_OBJECT_HANDLE expected[maxobjects] = {};
        CK_ULONG n = 0;
        while (n < c.value && s->nfound > 0) {
            const std::uint32_t h = s->found[--s->nfound];
            if (visible(h))
                expected[n++] = h;
        }
        if (*c.outLen != n || std::memcmp(c.out, expected, n * sizeof expected[0]) != 0)
            fail("C_FindObjects handed out %lu handles in session %lu, where its own search has %lu",
                 static_cast<unsigned long>(*c.outLen), static_cast<unsigned long>(c.id),
                 static_cast<unsigned long>(n));
        break;
    }
    case VV_SLOT(C_FindObjectsFinal):
        s->nfound = 0;
        break;
#undef VV_SLOT
    default:
        break;
    }
}

// Every open session is what its model predicts, and a call left every
// session but the one it names exactly as it was.
void checkSessions(const Call& c, const Observed& before, const Observed& after)
{
    // C_Finalize leaves the token's session flag as it was.
    if (after.initialized != model.initialized || (model.initialized && after.session != (model.count > 0)))
        fail("after %s: initialised %d with a session %d, where the calls made %d with %lu sessions", c.name,
             after.initialized, after.session, model.initialized, static_cast<unsigned long>(model.count));
    if (model.initialized && (after.tokenRv != CKR_OK || after.sessionCount != model.count))
        fail("after %s: the token counts %lu sessions, where %lu are open", c.name,
             static_cast<unsigned long>(after.sessionCount), static_cast<unsigned long>(model.count));
    const CK_STATE state = model.user ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    for (CK_SESSION_HANDLE h = 1; h <= maxsessions; ++h) {
        if (!model.isOpen(h))
            continue;
        const Observed::Session& now = after.sessions[h - 1];
        if (now.rv != CKR_OK || now.info.slotID != 0 || now.info.state != state ||
            now.info.flags != model.flags[h - 1] || now.info.ulDeviceError != 0)
            fail("after %s: session %lu answers 0x%lX with state %lu and flags 0x%lX, not state %lu and flags 0x%lX",
                 c.name, static_cast<unsigned long>(h), static_cast<unsigned long>(now.rv),
                 static_cast<unsigned long>(now.info.state), static_cast<unsigned long>(now.info.flags),
                 static_cast<unsigned long>(state), static_cast<unsigned long>(model.flags[h - 1]));
        checkRecord(now.record, c.name);
        if (const char* what = differs(model.op[h - 1], now.record))
            fail("after %s: session %lu differs from its own calls in %s", c.name, static_cast<unsigned long>(h),
                 what);
        const bool other = c.guard != Guard::session || c.id != h;
        if (other && before.sessions[h - 1].open &&
            std::memcmp(&before.sessions[h - 1].record, &now.record, sizeof now.record) != 0)
            fail("%s changed the operation record of session %lu, which it does not name", c.name,
                 static_cast<unsigned long>(h));
    }
}

// ---- the calls ---------------------------------------------------------------------

// One call through the function list: reads the slot's arguments from the
// input, makes the call inside run() and returns its answer.
CK_RV dispatch(unsigned op, Call& c)
{
    switch (op) {
#define VV_CASE(fn, g)                                  \
    case slotOf(offsetof(CK_FUNCTION_LIST, fn)):        \
        c.name = #fn;                                   \
        c.guard = Guard::g;
    VV_CASE(C_Initialize, inverted) {
        CK_C_INITIALIZE_ARGS_PTR args = c.initArgs();
        const int made = mutexes.made;
        const CK_RV rv = c.run([&] { return f->C_Initialize(args); });
        checkInitialize(args, rv, mutexes.made - made);
        return rv;
    }
    VV_CASE(C_Finalize, library) {
        void* reserved = c.present() ? arena.place(8, Role::fixed) : nullptr;
        return c.run([&] { return f->C_Finalize(reserved); });
    }
    VV_CASE(C_GetInfo, library) {
        c.pure = true;
        auto* info = c.record<CK_INFO>(Role::out);
        return c.run([&] { return f->C_GetInfo(info); });
    }
    VV_CASE(C_GetFunctionList, none) {
        c.pure = true;
        auto* list = c.record<CK_FUNCTION_LIST_PTR>(Role::out);
        const CK_RV rv = c.run([&] { return f->C_GetFunctionList(list); });
        if (rv == CKR_OK && (list == nullptr || *list != f))
            fail("C_GetFunctionList handed out another list");
        return rv;
    }
    VV_CASE(C_GetSlotList, library) {
        c.pure = true;
        const auto present = static_cast<CK_BBOOL>(c.in.byte() & 1);
        CK_ULONG* count = nullptr;
        auto* list = reinterpret_cast<CK_SLOT_ID*>(c.sized(count, sizeof(CK_SLOT_ID), Role::out, Role::len));
        return c.run([&] { return f->C_GetSlotList(present, list, count); });
    }
    VV_CASE(C_GetSlotInfo, slot) {
        c.pure = true;
        const CK_SLOT_ID s = c.slot();
        auto* info = c.record<CK_SLOT_INFO>(Role::out);
        return c.run([&] { return f->C_GetSlotInfo(s, info); });
    }
    VV_CASE(C_GetTokenInfo, slot) {
        c.pure = true;
        const CK_SLOT_ID s = c.slot();
        auto* info = c.record<CK_TOKEN_INFO>(Role::out);
        return c.run([&] { return f->C_GetTokenInfo(s, info); });
    }
    VV_CASE(C_GetMechanismList, slot) {
        c.pure = true;
        const CK_SLOT_ID s = c.slot();
        CK_ULONG* count = nullptr;
        auto* list =
            reinterpret_cast<CK_MECHANISM_TYPE*>(c.sized(count, sizeof(CK_MECHANISM_TYPE), Role::out, Role::len));
        return c.run([&] { return f->C_GetMechanismList(s, list, count); });
    }
    VV_CASE(C_GetMechanismInfo, slot) {
        c.pure = true;
        const CK_SLOT_ID s = c.slot();
        const CK_MECHANISM_TYPE type = c.mechanismType();
        auto* info = c.record<CK_MECHANISM_INFO>(Role::out);
        return c.run([&] { return f->C_GetMechanismInfo(s, type, info); });
    }
    VV_CASE(C_InitToken, slot) {
        const CK_SLOT_ID s = c.slot();
        CK_ULONG len = 0;
        unsigned char* pin = c.pin(len);
        auto* label = c.present() ? arena.place(32, Role::in) : nullptr;
        return c.run([&] { return f->C_InitToken(s, pin, len, label); });
    }
    VV_CASE(C_InitPIN, session) {
        const CK_SESSION_HANDLE h = c.session();
        CK_ULONG len = 0;
        unsigned char* pin = c.pin(len);
        return c.run([&] { return f->C_InitPIN(h, pin, len); });
    }
    VV_CASE(C_SetPIN, session) {
        const CK_SESSION_HANDLE h = c.session();
        CK_ULONG oldLen = 0;
        CK_ULONG newLen = 0;
        unsigned char* oldPin = c.pin(oldLen);
        unsigned char* newPin = c.pin(newLen);
        return c.run([&] { return f->C_SetPIN(h, oldPin, oldLen, newPin, newLen); });
    }
    VV_CASE(C_OpenSession, slot) {
        const CK_SLOT_ID s = c.slot();
        const CK_FLAGS flags = c.number();
        void* application = c.present() ? arena.place(16, Role::fixed) : nullptr;
        const CK_NOTIFY notify = (c.in.byte() & 1) ? trapNotify : nullptr;
        auto* handle = c.record<CK_SESSION_HANDLE>(Role::out);
        c.out = handle;
        c.value = flags;
        return c.run([&] { return f->C_OpenSession(s, flags, application, notify, handle); });
    }
    VV_CASE(C_CloseSession, session) {
        const CK_SESSION_HANDLE h = c.session();
        return c.run([&] { return f->C_CloseSession(h); });
    }
    VV_CASE(C_CloseAllSessions, slot) {
        const CK_SLOT_ID s = c.slot();
        return c.run([&] { return f->C_CloseAllSessions(s); });
    }
    VV_CASE(C_GetSessionInfo, session) {
        c.pure = true;
        const CK_SESSION_HANDLE h = c.session();
        auto* info = c.record<CK_SESSION_INFO>(Role::out);
        return c.run([&] { return f->C_GetSessionInfo(h, info); });
    }
    VV_CASE(C_GetOperationState, session) {
        c.pure = true;
        const CK_SESSION_HANDLE h = c.session();
        CK_ULONG* len = nullptr;
        unsigned char* state = c.sized(len, 1, Role::out, Role::len);
        c.out = state;
        c.outLen = len;
        const CK_RV rv = c.run([&] { return f->C_GetOperationState(h, state, len); });
        if (rv == CKR_OK && state != nullptr && len != nullptr && *len <= 256)
            lastsaved.assign(state, state + std::min<std::size_t>(*len, 120));
        return rv;
    }
    VV_CASE(C_SetOperationState, session) {
        const CK_SESSION_HANDLE h = c.session();
        CK_ULONG len = 0;
        unsigned char* state = c.state(len);
        c.data = state;
        c.dataLen = len;
        const CK_OBJECT_HANDLE encryption = c.key();
        const CK_OBJECT_HANDLE authentication = c.key();
        return c.run([&] { return f->C_SetOperationState(h, state, len, encryption, authentication); });
    }
    VV_CASE(C_Login, session) {
        const CK_SESSION_HANDLE h = c.session();
        static const CK_USER_TYPE users[] = {CKU_USER, CKU_SO, 2, ~0UL};
        const CK_USER_TYPE user = users[c.in.byte() % std::size(users)];
        CK_ULONG len = 0;
        unsigned char* pin = c.pin(len);
        return c.run([&] { return f->C_Login(h, user, pin, len); });
    }
    VV_CASE(C_Logout, session) {
        const CK_SESSION_HANDLE h = c.session();
        return c.run([&] { return f->C_Logout(h); });
    }
    VV_CASE(C_CreateObject, session) {
        const CK_SESSION_HANDLE h = c.session();
        CK_ULONG count = 0;
        CK_ATTRIBUTE_PTR t = c.attributes(count, false);
        auto* object = c.record<CK_OBJECT_HANDLE>(Role::fixed);
        return c.run([&] { return f->C_CreateObject(h, t, count, object); });
    }
    VV_CASE(C_CopyObject, session) {
        const CK_SESSION_HANDLE h = c.session();
        const CK_OBJECT_HANDLE o = c.objectHandle();
        CK_ULONG count = 0;
        CK_ATTRIBUTE_PTR t = c.attributes(count, false);
        auto* object = c.record<CK_OBJECT_HANDLE>(Role::fixed);
        return c.run([&] { return f->C_CopyObject(h, o, t, count, object); });
    }
    VV_CASE(C_DestroyObject, session) {
        const CK_SESSION_HANDLE h = c.session();
        const CK_OBJECT_HANDLE o = c.objectHandle();
        return c.run([&] { return f->C_DestroyObject(h, o); });
    }
    VV_CASE(C_GetObjectSize, session) {
        c.pure = true;
        const CK_SESSION_HANDLE h = c.session();
        const CK_OBJECT_HANDLE o = c.objectHandle();
        auto* size = c.record<CK_ULONG>(Role::out);
        return c.run([&] { return f->C_GetObjectSize(h, o, size); });
    }
    VV_CASE(C_GetAttributeValue, session) {
        c.pure = true;  // the clock it refreshes is not observed
        const CK_SESSION_HANDLE h = c.session();
        const CK_OBJECT_HANDLE o = c.objectHandle();
        CK_ULONG count = 0;
        CK_ATTRIBUTE_PTR t = c.attributes(count, true);
        return c.run([&] { return f->C_GetAttributeValue(h, o, t, count); });
    }
    VV_CASE(C_SetAttributeValue, session) {
        const CK_SESSION_HANDLE h = c.session();
        const CK_OBJECT_HANDLE o = c.objectHandle();
        CK_ULONG count = 0;
        CK_ATTRIBUTE_PTR t = c.attributes(count, false);
        return c.run([&] { return f->C_SetAttributeValue(h, o, t, count); });
    }
    VV_CASE(C_FindObjectsInit, session) {
        const CK_SESSION_HANDLE h = c.session();
        CK_ULONG count = 0;
        CK_ATTRIBUTE_PTR t = c.attributes(count, false);
        return c.run([&] { return f->C_FindObjectsInit(h, t, count); });
    }
    VV_CASE(C_FindObjects, session) {
        const CK_SESSION_HANDLE h = c.session();
        const bool buf = c.present();
        const CK_ULONG max = c.number();
        auto* count = c.record<CK_ULONG>(Role::len);
        auto* handles = buf ? reinterpret_cast<CK_OBJECT_HANDLE*>(arena.place(
                                  std::min<CK_ULONG>(max, 16) * sizeof(CK_OBJECT_HANDLE), Role::out, count,
                                  sizeof(CK_OBJECT_HANDLE)))
                            : nullptr;
        c.pure = max == 0;
        c.out = handles;
        c.outLen = count;
        c.value = max;
        return c.run([&] { return f->C_FindObjects(h, handles, max, count); });
    }
    VV_CASE(C_FindObjectsFinal, session) {
        const CK_SESSION_HANDLE h = c.session();
        return c.run([&] { return f->C_FindObjectsFinal(h); });
    }
#define VV_INIT(fn)                                                      \
    VV_CASE(fn, session) {                                               \
        const CK_SESSION_HANDLE h = c.session();                         \
        CK_MECHANISM_PTR m = c.mechanism();                              \
        const CK_OBJECT_HANDLE k = c.key();                              \
        return c.run([&] { return f->fn(h, m, k); });                    \
    }
#define VV_ONEPART(fn)                                                                   \
    VV_CASE(fn, session) {                                                               \
        const CK_SESSION_HANDLE h = c.session();                                         \
        CK_ULONG len = 0;                                                                \
        unsigned char* data = c.input(len);                                              \
        CK_ULONG* outLen = nullptr;                                                      \
        unsigned char* out = c.sized(outLen, 1, Role::fixed, Role::fixed);               \
        return c.run([&] { return f->fn(h, data, len, out, outLen); });                  \
    }
#define VV_FINAL(fn)                                                                     \
    VV_CASE(fn, session) {                                                               \
        const CK_SESSION_HANDLE h = c.session();                                         \
        CK_ULONG* outLen = nullptr;                                                      \
        unsigned char* out = c.sized(outLen, 1, Role::fixed, Role::fixed);               \
        return c.run([&] { return f->fn(h, out, outLen); });                             \
    }
#define VV_INPUT(fn)                                                                     \
    VV_CASE(fn, session) {                                                               \
        const CK_SESSION_HANDLE h = c.session();                                         \
        CK_ULONG len = 0;                                                                \
        unsigned char* data = c.input(len);                                              \
        c.data = data;                                                                   \
        c.dataLen = len;                                                                 \
        return c.run([&] { return f->fn(h, data, len); });                               \
    }
    VV_INIT(C_EncryptInit)
    VV_ONEPART(C_Encrypt)
    VV_ONEPART(C_EncryptUpdate)
    VV_FINAL(C_EncryptFinal)
    VV_INIT(C_DecryptInit)
    VV_ONEPART(C_Decrypt)
    VV_ONEPART(C_DecryptUpdate)
    VV_FINAL(C_DecryptFinal)
    VV_CASE(C_DigestInit, session) {
        const CK_SESSION_HANDLE h = c.session();
        CK_MECHANISM_PTR m = c.mechanism();
        c.mech = m;
        return c.run([&] { return f->C_DigestInit(h, m); });
    }
    VV_CASE(C_Digest, session) {
        const CK_SESSION_HANDLE h = c.session();
        CK_ULONG len = 0;
        unsigned char* data = c.input(len);
        CK_ULONG* outLen = nullptr;
        unsigned char* out = c.sized(outLen, 1, Role::out, Role::len);
        c.pure = out == nullptr;  // a length query takes nothing in
        c.data = data;
        c.dataLen = len;
        c.out = out;
        c.outLen = outLen;
        return c.run([&] { return f->C_Digest(h, data, len, out, outLen); });
    }
    VV_INPUT(C_DigestUpdate)
    VV_CASE(C_DigestKey, session) {
        const CK_SESSION_HANDLE h = c.session();
        const CK_OBJECT_HANDLE k = c.key();
        return c.run([&] { return f->C_DigestKey(h, k); });
    }
    VV_CASE(C_DigestFinal, session) {
        const CK_SESSION_HANDLE h = c.session();
        CK_ULONG* outLen = nullptr;
        unsigned char* out = c.sized(outLen, 1, Role::out, Role::len);
        c.pure = out == nullptr;
        c.out = out;
        c.outLen = outLen;
        return c.run([&] { return f->C_DigestFinal(h, out, outLen); });
    }
    VV_INIT(C_SignInit)
    VV_ONEPART(C_Sign)
    VV_INPUT(C_SignUpdate)
    VV_FINAL(C_SignFinal)
    VV_INIT(C_SignRecoverInit)
    VV_ONEPART(C_SignRecover)
    VV_INIT(C_VerifyInit)
    VV_CASE(C_Verify, session) {
        const CK_SESSION_HANDLE h = c.session();
        CK_ULONG len = 0;
        unsigned char* data = c.input(len);
        CK_ULONG sigLen = 0;
        unsigned char* sig = c.input(sigLen);
        return c.run([&] { return f->C_Verify(h, data, len, sig, sigLen); });
    }
    VV_INPUT(C_VerifyUpdate)
    VV_INPUT(C_VerifyFinal)
    VV_INIT(C_VerifyRecoverInit)
    VV_ONEPART(C_VerifyRecover)
    VV_ONEPART(C_DigestEncryptUpdate)
    VV_ONEPART(C_DecryptDigestUpdate)
    VV_ONEPART(C_SignEncryptUpdate)
    VV_ONEPART(C_DecryptVerifyUpdate)
    VV_CASE(C_GenerateKey, session) {
        const CK_SESSION_HANDLE h = c.session();
        CK_MECHANISM_PTR m = c.mechanism();
        CK_ULONG count = 0;
        CK_ATTRIBUTE_PTR t = c.attributes(count, false);
        auto* key = c.record<CK_OBJECT_HANDLE>(Role::fixed);
        return c.run([&] { return f->C_GenerateKey(h, m, t, count, key); });
    }
    VV_CASE(C_GenerateKeyPair, session) {
        const CK_SESSION_HANDLE h = c.session();
        CK_MECHANISM_PTR m = c.mechanism();
        CK_ULONG publicCount = 0;
        CK_ATTRIBUTE_PTR publicTemplate = c.attributes(publicCount, false);
        CK_ULONG privateCount = 0;
        CK_ATTRIBUTE_PTR privateTemplate = c.attributes(privateCount, false);
        auto* publicKey = c.record<CK_OBJECT_HANDLE>(Role::fixed);
        auto* privateKey = c.record<CK_OBJECT_HANDLE>(Role::fixed);
        return c.run([&] {
            return f->C_GenerateKeyPair(h, m, publicTemplate, publicCount, privateTemplate, privateCount, publicKey,
                                        privateKey);
        });
    }
    VV_CASE(C_WrapKey, session) {
        const CK_SESSION_HANDLE h = c.session();
        CK_MECHANISM_PTR m = c.mechanism();
        const CK_OBJECT_HANDLE wrapping = c.key();
        const CK_OBJECT_HANDLE k = c.key();
        CK_ULONG* outLen = nullptr;
        unsigned char* out = c.sized(outLen, 1, Role::fixed, Role::fixed);
        return c.run([&] { return f->C_WrapKey(h, m, wrapping, k, out, outLen); });
    }
    VV_CASE(C_UnwrapKey, session) {
        const CK_SESSION_HANDLE h = c.session();
        CK_MECHANISM_PTR m = c.mechanism();
        const CK_OBJECT_HANDLE unwrapping = c.key();
        CK_ULONG len = 0;
        unsigned char* wrapped = c.input(len);
        CK_ULONG count = 0;
        CK_ATTRIBUTE_PTR t = c.attributes(count, false);
        auto* key = c.record<CK_OBJECT_HANDLE>(Role::fixed);
        return c.run([&] { return f->C_UnwrapKey(h, m, unwrapping, wrapped, len, t, count, key); });
    }
    VV_CASE(C_DeriveKey, session) {
        const CK_SESSION_HANDLE h = c.session();
        CK_MECHANISM_PTR m = c.mechanism();
        const CK_OBJECT_HANDLE base = c.key();
        CK_ULONG count = 0;
        CK_ATTRIBUTE_PTR t = c.attributes(count, false);
        auto* key = c.record<CK_OBJECT_HANDLE>(Role::fixed);
        return c.run([&] { return f->C_DeriveKey(h, m, base, t, count, key); });
    }
    VV_CASE(C_SeedRandom, session) {
        c.pure = true;  // the random sequence is the process's, not the token's
        const CK_SESSION_HANDLE h = c.session();
        CK_ULONG len = 0;
        unsigned char* seed = c.input(len);
        return c.run([&] { return f->C_SeedRandom(h, seed, len); });
    }
    VV_CASE(C_GenerateRandom, session) {
        c.pure = true;
        const CK_SESSION_HANDLE h = c.session();
        CK_ULONG len = 0;
        unsigned char* out = c.filled(len);
        return c.run([&] { return f->C_GenerateRandom(h, out, len); });
    }
    VV_CASE(C_GetFunctionStatus, session) {
        const CK_SESSION_HANDLE h = c.session();
        return c.run([&] { return f->C_GetFunctionStatus(h); });
    }
    VV_CASE(C_CancelFunction, session) {
        const CK_SESSION_HANDLE h = c.session();
        return c.run([&] { return f->C_CancelFunction(h); });
    }
    VV_CASE(C_WaitForSlotEvent, none) {
        c.pure = true;
        // Without CKF_DONT_BLOCK the call waits for good: never asked.
        const CK_FLAGS flags = c.number() | CKF_DONT_BLOCK;
        auto* s = c.record<CK_SLOT_ID>(Role::fixed);
        void* reserved = c.present() ? arena.place(8, Role::fixed) : nullptr;
        return c.run([&] { return f->C_WaitForSlotEvent(flags, s, reserved); });
    }
#undef VV_INIT
#undef VV_ONEPART
#undef VV_FINAL
#undef VV_INPUT
#undef VV_CASE
    default:
        fail("function list slot %u has no call", op);
    }
}

// ---- between inputs ----------------------------------------------------------------

CK_FLAGS loadflags = 0;
bool loaded = false;
const unsigned char userpinText[] = {'t', 'u', 'm', 'b', 'l', 'e', 'a', 'f'};

CK_FLAGS tokenFlags()
{
    CK_TOKEN_INFO t;
    std::memset(&t, 0, sizeof t);
    return f->C_GetTokenInfo(0, &t) == CKR_OK ? t.flags : 0;
}

// Brings the module back, through the API, to what it was at load: not
// initialised, no session, the PIN tries at 3 (a right PIN restores them),
// the operation state record all zero, the random sequence at a fixed seed.
void reset()
{
    CK_SESSION_HANDLE h = 0;
    f->C_Finalize(nullptr);
    f->C_Initialize(nullptr);
    f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
    const CK_FLAGS flags = tokenFlags();
    if (flags & CKF_USER_PIN_LOCKED)
        fail("the user PIN of the fuzzing process is locked");
    if (flags & CKF_USER_PIN_COUNT_LOW) {
        f->C_Login(1, CKU_USER, const_cast<unsigned char*>(userpinText), sizeof userpinText);
        f->C_Logout(1);
    }
    unsigned char zero[sizeof(OperationState)] = {};
    const std::uint32_t digestbit = CKF_DIGEST;
    std::memcpy(zero, &digestbit, sizeof digestbit);
    f->C_SetOperationState(1, zero, sizeof zero, 0, 0);
    unsigned char seed[] = {'v', 'e', 'l', 'm', 'o', 'r'};
    f->C_SeedRandom(1, seed, sizeof seed);
    f->C_CloseSession(1);
    f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
    const CK_FLAGS now = tokenFlags();
    if (!loaded) {
        loadflags = now;
        loaded = true;
    } else if (now != loadflags) {
        fail("reset left token flags 0x%lX, at load 0x%lX", static_cast<unsigned long>(now),
             static_cast<unsigned long>(loadflags));
    }
    f->C_CloseSession(1);
    f->C_Finalize(nullptr);
    if (initialized || anySession())
        fail("reset did not bring the module back to its load state");
    if (mutexes.held != 0 || mutexes.made != mutexes.destroyed)
        fail("reset left the application's mutexes held or not destroyed");
    mutexes = {};
    model = {};
    lastsaved.clear();
}

// The program's first state: uninitialised, initialised, a public session or
// a user session (when login works); the front opens `more` sessions besides.
void start(unsigned which, unsigned more)
{
    model.initialized = which >= 1 && f->C_Initialize(nullptr) == CKR_OK;
    for (unsigned i = 0; which >= 2 && i <= (front ? more : 0); ++i) {
        CK_SESSION_HANDLE h = 0;
        if (f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h) == CKR_OK && front)
            model.add(h, CKF_SERIAL_SESSION);
    }
    if (which >= 3)
        model.user = f->C_Login(1, CKU_USER, const_cast<unsigned char*>(userpinText), sizeof userpinText) == CKR_OK;
}

// The front's fork handler has left the child uninitialised, with no sessions
// and a lock of its own: the program goes on there from one public session.
void startChild()
{
    CK_INFO info;
    if (initialized || f->C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED)
        fail("the forked child is still initialised");
    mutexes = {};
    model = {};
    start(2, 0);
}

// A C_Login now may spend the user PIN's last try. Runs the rest of the
// program in a child; the parent waits for its verdict and ends the program.
// Returns true in the parent.
bool isolateLockout()
{
    // Read from the token itself: under a fault schedule C_GetTokenInfo may fail.
    if (child || !initialized || userTries() != 1)
        return false;
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0)
        fail("cannot fork");
    if (pid == 0) {
        child = true;
        if (front)
            startChild();
        return false;
    }
    int status = 0;
    pid_t waited = 0;
    do  // libFuzzer's timer interrupts the wait
        waited = waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("the child that went on after a C_Login that may lock the PIN failed (status 0x%X); its report is above",
             status);
    return true;
}

// ---- the trace ---------------------------------------------------------------------

// Stdout is a file of the harness's, emptied for every input, so that each
// call's trace can be read back.
std::size_t traceMark()
{
    std::fflush(stdout);
    const off_t at = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (at < 0)
        fail("cannot tell the trace's length");
    return static_cast<std::size_t>(at);
}

// Checks the call's trace: its one line, and, when the fault schedule decided
// the call, one more that names the call. Answers whether it was decided.
bool checkTrace(const char* name, std::size_t mark, bool debug)
{
    char expected[64] = "";
    if (debug)
        std::snprintf(expected, sizeof expected, "VelmorVault: %s()\n", name);
    const std::size_t length = std::strlen(expected);
    const std::size_t printed = traceMark() - mark;
    char got[256] = "";
    if (printed < length || printed >= sizeof got ||
        pread(STDOUT_FILENO, got, printed, static_cast<off_t>(mark)) != static_cast<ssize_t>(printed) ||
        std::memcmp(got, expected, length) != 0)
        fail("%s printed %zu bytes where its trace is \"%.*s\"", name, printed, static_cast<int>(length) - 1,
             expected);
    if (printed == length)
        return false;
    // "VelmorVault: C_Name() call N...: rv(...)\n", the fault's line.
    char fault[64];
    std::snprintf(fault, sizeof fault, "VelmorVault: %s() call ", name);
    const char* line = got + length;
    const std::size_t rest = printed - length;
    if (std::strncmp(line, fault, std::strlen(fault)) != 0 || line[rest - 1] != '\n' ||
        std::memchr(line, '\n', rest - 1) != nullptr || std::strstr(line, ": rv(") == nullptr)
        fail("%s printed \"%.*s\" after its trace line, not its fault's", name, static_cast<int>(rest), line);
    return true;
}

// The fault schedule of a program: calls fail at random with codes that no
// guard answers, so that an injected answer is a refusal like any other and
// must change nothing. Its text is read afresh by every program.
constexpr CK_RV injected[] = {CKR_DEVICE_ERROR, CKR_GENERAL_ERROR, CKR_FUNCTION_FAILED, CKR_DEVICE_MEMORY};

void setSchedule(Input& in)
{
    char text[96];
    const unsigned seed = in.byte();
    const unsigned percent = in.byte() % 101;
    const CK_RV code = injected[in.byte() % std::size(injected)];
    std::snprintf(text, sizeof text, "seed=%u; *=%u%% rv(0x%lX)", seed, percent, static_cast<unsigned long>(code));
    setenv("VELMORVAULT_FAULTS", text, 1);
}

void emptyTrace()
{
    std::fflush(stdout);
    if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0)
        fail("cannot empty the trace");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    unsetenv("VELMORVAULT_USER_PIN");
    unsetenv("VELMORVAULT_SO_PIN");
    unsetenv("DEBUG");
    tracing = std::getenv("VV_FUZZ_TRACE") != nullptr;
    // The trace goes to stdout: a file, which keeps the fuzzer's own output readable.
    std::FILE* trace = std::tmpfile();
    if (trace == nullptr || dup2(fileno(trace), STDOUT_FILENO) < 0)
        fail("cannot send stdout to a file");
    if (C_GetFunctionList(&f) != CKR_OK || f == nullptr)
        fail("no function list");
    arena.map();
    arena.reserve();
    history.reserve(maxcalls);
    lastsaved.reserve(sizeof(OperationState));
    makeDictionary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    history.clear();
    unsetenv("VELMORVAULT_FAULTS");
    reset();
    checkInvariants("the reset");
    emptyTrace();
    Input in(data, size);
    const std::uint8_t header = in.byte();
    // With a schedule the trace is on: its fault lines say which calls it
    // decided. The module's programs only: the front's oracle reads every
    // session through the API.
    const bool scheduled = !front && (header & 64) != 0;
    scheduledProgram = scheduled;
    const bool debug = (header & 4) != 0 || scheduled;
    if (scheduled)
        setSchedule(in);
    if (debug)
        setenv("DEBUG", "", 1);
    start(header & 3, (header >> 3) & 7);
    checkInvariants("the start");
    Observed before = observe();  // each call's "after" is the next one's "before"
    for (int n = 0; n < maxcalls && !in.done(); ++n) {
        const unsigned op = in.byte() % nfunctions;
        if (op == slotOf(offsetof(CK_FUNCTION_LIST, C_Login))) {
            const bool wasChild = child;
            if (isolateLockout())
                break;
            if (child != wasChild && front)
                before = observe();
        }
        arena.clear();
        Call c{in};
        const std::size_t mark = traceMark();
        const CK_RV rv = dispatch(op, c);
        history.push_back({c.name, rv});
        if (tracing)
            std::fprintf(stderr, "%s -> 0x%lX\n", c.name, static_cast<unsigned long>(rv));
        const bool decided = checkTrace(c.name, mark, debug);
        if (mutexes.held != 0)
            fail("%s returned holding %d of the application's mutexes", c.name, mutexes.held);
        checkBuffers(c, rv, op == slotOf(offsetof(CK_FUNCTION_LIST, C_GetAttributeValue)));
        if (decided && std::find(std::begin(injected), std::end(injected), rv) == std::end(injected))
            fail("%s was decided by the schedule and answered 0x%lX", c.name, static_cast<unsigned long>(rv));
        // The schedule decides once the guard has passed: its answer takes the
        // place of what the call would have answered after its guard.
        if (!decided)
            checkGuard(c, before, rv);
        else if (const CK_RV guard = expectedGuard(c, before); guard != CKR_OK)
            fail("%s was decided although its guard answers 0x%lX", c.name, static_cast<unsigned long>(guard));
        if (front && !decided)
            advance(op, c, rv);
        const Observed after = observe();
        if (rv != CKR_OK || c.pure) {
            const CK_FLAGS mask = rv == CKR_PIN_INCORRECT ? ~pinflags : ~0UL;
            if (const char* what = difference(before, after, mask))
                fail("%s answered 0x%lX and changed %s", c.name, static_cast<unsigned long>(rv), what);
        }
        if (front)
            checkSessions(c, before, after);
        checkInvariants(c.name);
        before = after;
    }
    unsetenv("DEBUG");
    unsetenv("VELMORVAULT_FAULTS");
    if (child)
        _exit(0);
    return 0;
}
