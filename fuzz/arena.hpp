// SPDX-License-Identifier: MIT
// The buffers handed to a call: each ends where a PROT_NONE page begins, and
// what lies before it on its pages is poisoned for AddressSanitizer, so that a
// touch outside it faults; its contents before the call are kept for the
// oracle.
#pragma once

#include "../tests/guardpage.hpp"
#include "library.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace harness {

constexpr std::size_t maxbuf = 4096;  // largest buffer; a larger stated size gets this much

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
    void map();

    // Room for every call, so that a run allocates nothing (libFuzzer runs an
    // input again, hunting for a leak, when its mallocs and frees differ).
    void reserve();

    void clear();

    // A buffer of `size` bytes that ends where a PROT_NONE page begins. A size
    // of 0 gives a pointer to that page itself. Null once the slots run out.
    unsigned char* place(std::size_t size, Role role, const CK_ULONG* reported = nullptr, std::size_t unit = 1,
                         bool attribute = false);

    // The dedicated slot of the observer: the saved state it reads.
    unsigned char* observerSlot(std::size_t size);

    // Around a call: keeps each buffer's contents and poisons what lies before
    // it; then checks that nothing there was written.
    void seal();
    void unseal();

    // Whether buffer `b` is unchanged from byte `from` on.
    bool unchangedFrom(const Buffer& b, std::size_t from) const;

    const unsigned char* savedOf(const Buffer& b) const;

    std::vector<Buffer> buffers;

private:
    std::optional<vv::GuardPages> pages;
    std::size_t used = 0;
    std::vector<unsigned char> before;
};

extern Arena arena;

}  // namespace harness
