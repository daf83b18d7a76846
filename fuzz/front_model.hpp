// SPDX-License-Identifier: MIT
// The front's sessions, each as it would be alone: a model of each session's
// flags, its digest as the primitives advance it and its pending search
// results, and of the one login, kept beside the front.
#pragma once

#include "library.hpp"

#include <cstdint>

namespace harness {

constexpr CK_ULONG maxsessions = 64;
using Context = decltype(token::OperationState::context);

// One session's operation, as that session's own calls make it.
struct Shadow {
    bool digest;
    std::uint32_t mechanism;
    Context context;  // advanced with the primitives
    std::uint32_t nfound;
    std::uint32_t found[token::maxobjects];
};

struct Model {
    bool initialized = false;
    bool user = false;  // the login is the token's, for every session
    bool open[maxsessions] = {};
    CK_FLAGS flags[maxsessions] = {};
    Shadow op[maxsessions] = {};
    CK_ULONG count = 0;
    // The fault schedule's: the token in its slot, and the slot events that
    // C_WaitForSlotEvent has yet to report.
    bool present = true;
    unsigned events = 0;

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
    // Every session closed and the login gone; the slot as it was.
    void closeAll()
    {
        const Model was = *this;
        *this = {};
        initialized = was.initialized;
        present = was.present;
        events = was.events;
    }
};
extern Model model;

// A session handle argument on the front: mostly one of the open sessions, by
// rank; else a handle that is not open.
CK_SESSION_HANDLE frontSession(std::uint8_t b);

// The digest arithmetic of a session's model, with the token's primitives.
CK_ULONG digestLength(std::uint32_t mechanism);
void absorb(std::uint32_t mechanism, Context& context, const unsigned char* data, CK_ULONG len);
// The digest that a copy of `context` ends in, with `data` taken in last.
void finish(std::uint32_t mechanism, Context context, const unsigned char* data, CK_ULONG len, unsigned char* out);

// The model of the operation in `record`.
Shadow shadowOf(const token::OperationState& record);

// How `record` differs from the operation its session's model predicts, or
// null. Digests compare by what they would end in, not byte for byte: the
// model's context and the token's may differ where no digest reads them.
const char* differs(const Shadow& model, const token::OperationState& record);

// Before the user logs in, only the data object (2) and the certificate (3) are visible.
bool visible(std::uint32_t h);

}  // namespace harness
