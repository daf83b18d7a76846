// SPDX-License-Identifier: MIT
#include "calls.hpp"

#include "callbacks.hpp"
#include "oracle.hpp"
#include "report.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

using namespace token;

namespace harness {

// Turns a function's position in the PKCS #11 function list into one call of that function and
// hands its return code back unaltered. A case draws its arguments from the fuzz input through the
// readers of Call, which place the buffers in the arena, and leaves on Call what the oracle and
// the front's model look at afterwards. The call itself goes through Call::run, which seals the
// arena before and unseals it after, so buffers must be placed and filled before run and results
// read after it. The readers consume input bytes as they go, so their order decides what a stored
// input means: swapping two of them changes the call it makes.
CK_RV dispatch(unsigned op, Call& c)
{
    // A case label is the slot computed from the member's offset in CK_FUNCTION_LIST, so slotOf
    // has to work at compile time and a function listed twice does not compile. Name and guard are
    // set before the block's first statement, and each block ends in a return, so no case runs
    // into the next.
    switch (op) {
// Each case names its function and the guard class the oracle holds it to: a
// table of the harness's own, written apart from the token's, so that a wrong
// class there shows.
#define VV_CASE(fn, g)                                  \
    case slotOf(offsetof(CK_FUNCTION_LIST, fn)):        \
        c.name = #fn;                                   \
        c.guard = Guard::g;
    // The mutex counter is global and keeps counting over calls, so the case takes it before the
    // call and passes on the difference: with 3 made before and 4 after, checkInitialize hears of
    // 1. The check needs args as well, to judge the result against what was asked for.
    VV_CASE(C_Initialize, inverted) {
        CK_C_INITIALIZE_ARGS_PTR args = c.initArgs();
        const int made = mutexes.made;
        const CK_RV rv = c.run([&] { return f->C_Initialize(args); });
        checkInitialize(args, rv, mutexes.made - made);
        return rv;
    }
    VV_CASE(C_Finalize, library) {
        // A reserved pointer that is not null still points at real memory, 8 bytes with the role
        // fixed, so a write through it shows up as a change.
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
        // Success with a null list is a failure in itself, and testing for null first keeps the
        // dereference from happening. Otherwise the pointer handed out must be the very list the
        // harness calls through, not merely an equal copy.
        if (rv == CKR_OK && (list == nullptr || *list != f))
            fail("C_GetFunctionList handed out another list");
        return rv;
    }
    VV_CASE(C_GetSlotList, library) {
        c.pure = true;
        // The low bit gives exactly 0 or 1, the two defined values of a CK_BBOOL: an input byte of
        // 7 becomes 1.
        const auto present = static_cast<CK_BBOOL>(c.in.byte() & 1);
        CK_ULONG* count = nullptr;
        // The unit is the size of a slot ID because *count states entries, not bytes. The reader
        // sets count by reference, and both pointers may come back null; a null list with a valid
        // count is the usual size query.
        auto* list = reinterpret_cast<CK_SLOT_ID*>(c.sized(count, sizeof(CK_SLOT_ID), Role::out, Role::len));
        c.value = present;
        c.outLen = count;
        return c.run([&] { return f->C_GetSlotList(present, list, count); });
    }
    VV_CASE(C_GetSlotInfo, slot) {
        c.pure = true;
        const CK_SLOT_ID s = c.slot();
        auto* info = c.record<CK_SLOT_INFO>(Role::out);
        // The slot's info is kept for the front's model, which reads it through c.out once the
        // call has returned. C_GetTokenInfo below sets no such pointer, so its record is held to
        // its role only.
        c.out = info;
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
        // As with the slot list, capacity and result are counted in entries, here mechanism types.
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
        // A PKCS #11 token label is 32 bytes, padded and without a terminating zero. The buffer
        // holds exactly that, so code that looks for a terminator past the last byte runs into the
        // guard page.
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
        // Both PINs are read in statements of their own. Written as arguments of the call they
        // would be evaluated in an unspecified order, and one input could mean different calls
        // under different compilers.
        unsigned char* oldPin = c.pin(oldLen);
        unsigned char* newPin = c.pin(newLen);
        return c.run([&] { return f->C_SetPIN(h, oldPin, oldLen, newPin, newLen); });
    }
    VV_CASE(C_OpenSession, slot) {
        const CK_SLOT_ID s = c.slot();
        const CK_FLAGS flags = c.number();
        // The application pointer is opaque to the module, which may hand it back to a callback
        // but has no business inside it; 16 bytes with the role fixed show a write there.
        void* application = c.present() ? arena.place(16, Role::fixed) : nullptr;
        // An odd byte passes the trap, an even one no callback at all, so both forms of the
        // argument get exercised.
        const CK_NOTIFY notify = (c.in.byte() & 1) ? trapNotify : nullptr;
        auto* handle = c.record<CK_SESSION_HANDLE>(Role::out);
        c.out = handle;
        // The model needs the flags as they were passed, along with the handle written to c.out,
        // to follow what kind of session was opened.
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
        // A null state is a length query: it may succeed, but there are no bytes to keep. A length
        // over 256 leaves the earlier saved state in place, and of the rest at most 120 bytes are
        // copied: a length of 200 keeps 120, one of 80 keeps 80. The copy is taken after run,
        // while the buffer still holds the result, and Call::state can feed it to a later restore.
        if (rv == CKR_OK && state != nullptr && len != nullptr && *len <= 256)
            lastsaved.assign(state, state + std::min<std::size_t>(*len, 120));
        return rv;
    }
    VV_CASE(C_SetOperationState, session) {
        const CK_SESSION_HANDLE h = c.session();
        CK_ULONG len = 0;
        unsigned char* state = c.state(len);
        // Pointer and length are kept for the model, which has to judge from the same bytes what a
        // successful restore brought back.
        c.data = state;
        c.dataLen = len;
        const CK_OBJECT_HANDLE encryption = c.key();
        const CK_OBJECT_HANDLE authentication = c.key();
        return c.run([&] { return f->C_SetOperationState(h, state, len, encryption, authentication); });
    }
    VV_CASE(C_Login, session) {
        const CK_SESSION_HANDLE h = c.session();
        // The remainder picks one of four: a byte of 5 gives CKU_SO and a byte of 7 the largest
        // unsigned long. Half of the byte values thus name the user or the SO, and the other half
        // pass one of two bare numbers.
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
        // The handle is fixed, not out: this entry point is expected to refuse, so the word must
        // keep its contents whatever the code returned. The other calls that would make an object
        // or a key treat their handles the same way.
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
        // The second argument asks for a template whose values are to be written, where the other
        // callers pass false for values that are only read.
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
        // The count is placed before the handles because their buffer refers to it: after the
        // call, *count says how many handles were written, and handles beyond that must be
        // unchanged.
        auto* count = c.record<CK_ULONG>(Role::len);
        // The room is cut to 16 handles while the call is still told the full max: with max 1000
        // and 8-byte handles the buffer is 128 bytes, and writing a 17th handle faults. Taking the
        // minimum before multiplying also keeps a huge max from wrapping around. A max of 0 gives
        // a pointer to the guard page itself.
        auto* handles = buf ? reinterpret_cast<CK_OBJECT_HANDLE*>(arena.place(
                                  std::min<CK_ULONG>(max, 16) * sizeof(CK_OBJECT_HANDLE), Role::out, count,
                                  sizeof(CK_OBJECT_HANDLE)))
                            : nullptr;
        // Asking for no handles cannot move the search on, so the state must be the same
        // afterwards. Any other max may consume results.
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
// Mechanism and key are read in this order and nothing is recorded for the model. C_DigestInit has
// no key argument and is written out below.
#define VV_INIT(fn)                                                      \
    VV_CASE(fn, session) {                                               \
        const CK_SESSION_HANDLE h = c.session();                         \
        CK_MECHANISM_PTR m = c.mechanism();                              \
        const CK_OBJECT_HANDLE k = c.key();                              \
        return c.run([&] { return f->fn(h, m, k); });                    \
    }
// Covers the entry points that take input and an output with its length word. Both output and
// length word are fixed, so even storing a needed length counts as a change; C_Digest, which does
// answer such queries, therefore has its own case.
#define VV_ONEPART(fn)                                                                   \
    VV_CASE(fn, session) {                                                               \
        const CK_SESSION_HANDLE h = c.session();                                         \
        CK_ULONG len = 0;                                                                \
        unsigned char* data = c.input(len);                                              \
        CK_ULONG* outLen = nullptr;                                                      \
        unsigned char* out = c.sized(outLen, 1, Role::fixed, Role::fixed);               \
        return c.run([&] { return f->fn(h, data, len, out, outLen); });                  \
    }
// The same contract without input data: neither the output nor its length word may be touched.
// C_DigestFinal stands apart because it does write both.
#define VV_FINAL(fn)                                                                     \
    VV_CASE(fn, session) {                                                               \
        const CK_SESSION_HANDLE h = c.session();                                         \
        CK_ULONG* outLen = nullptr;                                                      \
        unsigned char* out = c.sized(outLen, 1, Role::fixed, Role::fixed);               \
        return c.run([&] { return f->fn(h, out, outLen); });                             \
    }
// For calls that only take bytes in. Data and length are recorded for every user of the macro,
// though the model's digest input comes from C_DigestUpdate.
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
        // The model learns from this which digest was begun; no other case sets c.mech.
        c.mech = m;
        return c.run([&] { return f->C_DigestInit(h, m); });
    }
    VV_CASE(C_Digest, session) {
        const CK_SESSION_HANDLE h = c.session();
        CK_ULONG len = 0;
        unsigned char* data = c.input(len);
        // Output and length word may change here, unlike in VV_ONEPART: the digest up to the
        // reported length on success, the length word also when the buffer was too small.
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
        // Without an output buffer this only asks for the length, so the running digest must
        // survive it and a later call can still finish it.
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
        // The signature gets a buffer and a length of its own, so reading past the end of either
        // one hits that one's guard page rather than the other's bytes.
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
        // Two templates of up to 8 records can bring 16 value buffers in one call, on top of the
        // mechanism and the two handles. All of them share the arena's 48 slots, which matters
        // when adding buffers here.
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
        // Two independent key handles, the wrapping key first. They may be equal or name no key at
        // all; sorting that out is left to the module.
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
        // The wrapped key is plain input to the module, so it is placed like any data and must
        // come back unchanged.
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
        // The length goes by value, so no word reports how much was written: a successful call
        // owes the whole buffer.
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
        auto* s = c.record<CK_SLOT_ID>(Role::out);  // the slot of a removal or insertion
        // On success the model reads here which slot the event was for; the pointer is null when
        // the input chose to pass none.
        c.out = s;
        void* reserved = c.present() ? arena.place(8, Role::fixed) : nullptr;
        return c.run([&] { return f->C_WaitForSlotEvent(flags, s, reserved); });
    }
#undef VV_INIT
#undef VV_ONEPART
#undef VV_FINAL
#undef VV_INPUT
#undef VV_CASE
    // Reached only by a number that matches no case, such as the position of a function newly
    // added to the list. It is reported by number, since no name has been set.
    default:
        fail("function list slot %u has no call", op);
    }
}

}  // namespace harness
