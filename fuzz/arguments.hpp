// SPDX-License-Identifier: MIT
// One call: its arguments, read from the input and placed in the arena, and
// what the oracle and the front's model read of it once it has returned.
#pragma once

#include "arena.hpp"
#include "input.hpp"
#include "library.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace harness {

// The guard classes are the token's names; which function has which class
// (calls.cpp) and what each class answers (oracle.cpp) are the harness's own.
using token::Guard;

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
    const void* out = nullptr;         // a digest, a saved state, found handles, a new session's handle,
                                       // the slot's info, the slot of an event
    const CK_ULONG* outLen = nullptr;  // their length or count, the slots listed
    CK_ULONG value = 0;                // C_FindObjects' maximum, C_OpenSession's flags, C_GetSlotList's choice
    const CK_MECHANISM* mech = nullptr;

    CK_ULONG number();
    // Mostly a valid pointer: one selector byte, null for 3 mod 4.
    bool present();

    CK_SESSION_HANDLE session();
    CK_SLOT_ID slot();
    CK_OBJECT_HANDLE objectHandle();
    CK_OBJECT_HANDLE key();

    template <class T>
    T* record(Role role)
    {
        return present() ? reinterpret_cast<T*>(arena.place(sizeof(T), role)) : nullptr;
    }

    // Bytes the module reads, exactly as many as it is told.
    unsigned char* input(CK_ULONG& len);

    // A PIN: read only when its length is the stored PIN's, so any length goes.
    unsigned char* pin(CK_ULONG& len);

    // An output whose capacity in `unit`s the caller states in *pulLen.
    unsigned char* sized(CK_ULONG*& pulLen, std::size_t unit, Role role, Role lenRole);

    // An output the module fills completely, as long as it is told.
    unsigned char* filled(CK_ULONG& len);

    // The buffer of input() and filled(): present or null, then its length,
    // cut to what the arena holds.
    unsigned char* buffer(CK_ULONG& len, Role role);

    // 0 to 8 records of random types, each value null or a valid buffer of
    // min(ulValueLen, maxbuf) bytes: a dictionary value or input bytes.
    CK_ATTRIBUTE_PTR attributes(CK_ULONG& count, bool outputs);

    CK_MECHANISM_TYPE mechanismType();

    CK_MECHANISM_PTR mechanism();

    CK_C_INITIALIZE_ARGS_PTR initArgs();

    // A word for a saved state, mostly at a boundary of what a restore accepts.
    std::uint32_t boundary();

    // A saved state: the last one handed out, input bytes, or a mix.
    unsigned char* state(CK_ULONG& len);

    template <class F>
    CK_RV run(F&& call)
    {
        arena.seal();
        const CK_RV rv = call();
        arena.unseal();
        return rv;
    }
};

// Values of the token's attributes, so that searches can match; made once.
void makeDictionary();

extern std::vector<unsigned char> lastsaved;  // the last state C_GetOperationState handed out

}  // namespace harness
