// SPDX-License-Identifier: MIT
// Hostile input: every pointer argument of every function, null in turn, with
// the other arguments valid, in each of the token's states. A pointer the
// module needs is refused with CKR_DATA_INVALID and nothing changes; one it does
// not need (a size query's buffer, the refusing entry points' arguments, the
// application's callback data) gets the answer it would get anyway.
#include "module.hpp"

#include <array>

using namespace vv;

namespace {

// Runs a table of PKCS #11 calls, each with one pointer null, against every state in `State` and
// compares the return value with the one the table expects. `cases()` pairs each row with each
// state. For each pair the fixture's SetUp brings the module into that state and prepares a digest
// or a search where the row asks for it. The test body then takes a snapshot, makes the row's call
// through the function list and checks the answer, and after an expected refusal it checks that
// the snapshot has not changed. The rows pass literal handles (slot 0, session 1, object 3), so
// they rely on SetUp opening exactly one session first.
enum class Need { needed, optional };

// The states a case runs in, in the order of the answers below.
enum State { uninitialised, noSession, publicSession, userSession, nstates };
// Indexed by `State`, so the order must follow the enum. Each name becomes the last part of a test
// name, where GoogleTest accepts only letters, digits and underscores.
const char* const stateNames[] = {"Uninitialised", "NoSession", "Public", "User"};

// What the case needs in place before its call, in an open session: a digest
// in progress (the pointer is reached only then; the saved state then also
// shows whether the call changed it) and pending search results.
enum class Prep { none, digest, results };

using Answers = std::array<CK_RV, nstates>;

// The answer in the first column of `session()` and `initialised()`: before C_Initialize this
// refusal is expected ahead of any complaint about a null pointer.
constexpr CK_RV notInit = CKR_CRYPTOKI_NOT_INITIALIZED;
// Expected from calls that continue an operation nobody started. Their rows run with a digest in
// progress, so they also show that an active digest does not pass for an active encryption,
// signature or the like.
constexpr CK_RV notActive = CKR_OPERATION_NOT_INITIALIZED;

// A session function: refused until a session is open, then `rv`.
constexpr Answers session(CK_RV rv) { return {notInit, CKR_SESSION_CLOSED, rv, rv}; }
// For an answer that changes once the user is logged in. C_Login needs it: in a public session the
// null PIN is reached and gives CKR_DATA_INVALID, while a logged-in user gets
// CKR_USER_ALREADY_LOGGED_IN, so the login state is expected to be judged before the pointer.
constexpr Answers session(CK_RV rv, CK_RV user) { return {notInit, CKR_SESSION_CLOSED, rv, user}; }
// A library or slot function: refused until initialised, then `rv`.
constexpr Answers initialised(CK_RV rv) { return {notInit, rv, rv, rv}; }
// For calls whose answer does not depend on the state, even before C_Initialize: C_GetFunctionList
// and the non-blocking C_WaitForSlotEvent.
constexpr Answers always(CK_RV rv) { return {rv, rv, rv, rv}; }

// Valid arguments, fresh for every call.
struct Valid {
    // The rows pass a length of 3 with this buffer, so they offer the bytes "abc"; the rest is
    // zero.
    CK_BYTE data[64] = {'a', 'b', 'c'};
    CK_BYTE out[256] = {};
    // Starts at 256, a value no size query in the table expects (they want 1, 2, 16 or 120). A
    // query that returned CKR_OK without writing the length would therefore fail the check in
    // VV_QUERY.
    CK_ULONG len = sizeof out;
    // A digest mechanism without a parameter. The rows that pass it are for key generation,
    // wrapping, unwrapping and derivation, and they expect CKR_MECHANISM_INVALID.
    CK_MECHANISM mechanism = {CKM_MD5, nullptr, 0};
    // Exactly eight characters with no terminating NUL, since the calls take the length as a
    // separate argument. A string literal would not fit, because its NUL needs a ninth element.
    CK_UTF8CHAR pin[8] = {'t', 'u', 'm', 'b', 'l', 'e', 'a', 'f'};
    // C_InitToken takes its label without a length, so the array must have the full 32 bytes that
    // the standard fixes for it.
    CK_UTF8CHAR label[32] = {};
    // This handle and the next are output arguments for calls that the table expects to be
    // refused, so their values are not looked at afterwards.
    CK_OBJECT_HANDLE handle = 77;
    CK_OBJECT_HANDLE handle2 = 78;
    // Points into this object's own `out`, so a copied Valid would still refer to the buffer of
    // the original. The rows avoid that by building their own Valid inside each call.
    CK_ATTRIBUTE attribute[1] = {{CKA_LABEL, out, sizeof out}};
    // Receives the handle from C_OpenSession. It is not the session the other rows use; those pass
    // the literal 1.
    CK_SESSION_HANDLE session = 77;
    CK_SLOT_ID slots[4] = {};
    CK_MECHANISM_TYPE types[4] = {};
    // In the C_FindObjects row this is where the number of results would go; the capacity of 4 is
    // passed separately.
    CK_ULONG count = 4;
    CK_INFO info = {};
    CK_SLOT_INFO slotInfo = {};
    CK_TOKEN_INFO tokenInfo = {};
    CK_SESSION_INFO sessionInfo = {};
    CK_MECHANISM_INFO mechanismInfo = {};
    CK_FUNCTION_LIST_PTR list = nullptr;
    CK_BYTE state[120] = {};
    // Only its address matters: it gives C_OpenSession a non-null application pointer while
    // another argument is the null one.
    int application = 0;
    Valid()
    {
        // Copied with memcpy, so the flag lands in the first four bytes in the machine's own byte
        // order and no alignment is asked of the byte array. The remaining 116 bytes stay zero.
        const std::uint32_t digestbit = CKF_DIGEST;
        std::memcpy(state, &digestbit, sizeof digestbit);
    }
};

// One call with one pointer null, and the answer expected in each state. `function` and `pointer`
// together form the test name, so the pair must be unique and `pointer` must read as an
// identifier. That is why a further case on the same argument gets a name of its own, such as
// pTemplateOfNoRecords.
struct Row {
    const char* function;
    const char* pointer;
    Need need;
    Prep prep;
    Answers answers;
    // A plain function pointer, so the lambdas assigned to it cannot capture anything; whatever a
    // call needs must be built inside it or come from `f`.
    CK_RV (*call)(CK_FUNCTION_LIST* f);  // with that pointer null
};

// Builds a Row whose lambda makes the call. The trailing arguments are pasted into the lambda,
// which is why rows can write `v.out` or `&v.len` and get a fresh Valid each time; rows that pass
// only literals leave `v` unused, hence the attribute. The function name serves both as text and
// as the member of the function list. An answer written out as `Answers{...}` must stand in
// parentheses, or the preprocessor would split it at its commas.
#define VV_NULL(fn, pointer, need, prep, answers, ...)                                                      \
    Row                                                                                                     \
    {                                                                                                       \
        #fn, #pointer, Need::need, Prep::prep, answers, [](CK_FUNCTION_LIST* f) {                          \
            [[maybe_unused]] Valid v;                                                                       \
            return f->fn(__VA_ARGS__);                                                                      \
        }                                                                                                   \
    }

// A size query: a null buffer is a question, answered with the size.
#define VV_QUERY(fn, pointer, prep, answers, size, ...)                                                    \
    Row                                                                                                     \
    {                                                                                                       \
        #fn, #pointer, Need::optional, Prep::prep, answers, [](CK_FUNCTION_LIST* f) {                      \
            Valid v;                                                                                        \
            const CK_RV rv = f->fn(__VA_ARGS__);                                                            \
            if (rv == CKR_OK) {                                                                             \
                EXPECT_EQ(static_cast<CK_ULONG>(size), v.len) << #fn " with a null " #pointer;              \
            }                                                                                               \
            return rv;                                                                                      \
        }                                                                                                   \
    }

// Each row spells out its arguments with nullptr in the place under test. For example, the
// C_Digest row for pDigest expects CKR_OK in the Public and User states and `v.len` going from 256
// to 16; in the two earlier states it expects a refusal and the length is not checked. A new row
// needs a function and pointer pair not yet in the table, and a `Prep` whenever the pointer is
// reached only with an operation under way.
const Row rows[] = {
    // Lifecycle and the function list.
    VV_NULL(C_Initialize, pInitArgs, optional, none,
            (Answers{CKR_OK, CKR_CRYPTOKI_ALREADY_INITIALIZED, CKR_CRYPTOKI_ALREADY_INITIALIZED,
                     CKR_CRYPTOKI_ALREADY_INITIALIZED}),
            nullptr),
    VV_NULL(C_Finalize, pReserved, optional, none, initialised(CKR_OK), nullptr),
    VV_NULL(C_GetFunctionList, ppFunctionList, needed, none, always(CKR_DATA_INVALID), nullptr),

    // Library, slot, token and mechanism information.
    VV_NULL(C_GetInfo, pInfo, needed, none, initialised(CKR_DATA_INVALID), nullptr),
    VV_QUERY(C_GetSlotList, pSlotList, none, initialised(CKR_OK), 1, CK_TRUE, nullptr, &v.len),
    VV_NULL(C_GetSlotList, pulCount, needed, none, initialised(CKR_DATA_INVALID), CK_TRUE, v.slots, nullptr),
    VV_NULL(C_GetSlotInfo, pInfo, needed, none, initialised(CKR_DATA_INVALID), 0, nullptr),
    VV_NULL(C_GetTokenInfo, pInfo, needed, none, initialised(CKR_DATA_INVALID), 0, nullptr),
    VV_QUERY(C_GetMechanismList, pMechanismList, none, initialised(CKR_OK), 2, 0, nullptr, &v.len),
    VV_NULL(C_GetMechanismList, pulCount, needed, none, initialised(CKR_DATA_INVALID), 0, v.types, nullptr),
    VV_NULL(C_GetMechanismInfo, pInfo, needed, none, initialised(CKR_DATA_INVALID), 0, CKM_MD5, nullptr),
    VV_NULL(C_InitToken, pPin, optional, none, initialised(CKR_TOKEN_WRITE_PROTECTED), 0, nullptr, 8, v.label),
    VV_NULL(C_InitToken, pLabel, optional, none, initialised(CKR_TOKEN_WRITE_PROTECTED), 0, v.pin, 8, nullptr),

    // PINs and login. C_Login's null PIN is refused before a try is spent.
    VV_NULL(C_InitPIN, pPin, optional, none, session(CKR_USER_NOT_LOGGED_IN), 1, nullptr, 8),
    VV_NULL(C_SetPIN, pOldPin, optional, none, session(CKR_SESSION_READ_ONLY), 1, nullptr, 8, v.pin, 8),
    VV_NULL(C_SetPIN, pNewPin, optional, none, session(CKR_SESSION_READ_ONLY), 1, v.pin, 8, nullptr, 8),
    VV_NULL(C_Login, pPin, needed, none, session(CKR_DATA_INVALID, CKR_USER_ALREADY_LOGGED_IN), 1, CKU_USER,
            nullptr, 8),

    // Sessions. The application's pointer and callback are never used.
    VV_NULL(C_OpenSession, pApplication, optional, none,
            (Answers{notInit, CKR_OK, CKR_SESSION_EXISTS, CKR_SESSION_EXISTS}), 0, CKF_SERIAL_SESSION, nullptr,
            nullptr, &v.session),
    VV_NULL(C_OpenSession, Notify, optional, none,
            (Answers{notInit, CKR_OK, CKR_SESSION_EXISTS, CKR_SESSION_EXISTS}), 0, CKF_SERIAL_SESSION,
            &v.application, nullptr, &v.session),
    VV_NULL(C_OpenSession, phSession, needed, none,
            (Answers{notInit, CKR_DATA_INVALID, CKR_SESSION_EXISTS, CKR_SESSION_EXISTS}), 0, CKF_SERIAL_SESSION,
            &v.application, nullptr, nullptr),
    VV_NULL(C_GetSessionInfo, pInfo, needed, none, session(CKR_DATA_INVALID), 1, nullptr),

    // The operation state.
    VV_QUERY(C_GetOperationState, pOperationState, digest, session(CKR_OK), 120, 1, nullptr, &v.len),
    VV_NULL(C_GetOperationState, pulOperationStateLen, needed, digest, session(CKR_DATA_INVALID), 1, v.out,
            nullptr),
    VV_NULL(C_SetOperationState, pOperationState, needed, digest, session(CKR_DATA_INVALID), 1, nullptr, 120, 0,
            0),

    // Objects. A template is needed only when ulCount says it has records; a
    // record's null pValue asks for the length, or matches nothing.
    VV_NULL(C_CreateObject, pTemplate, optional, none, session(CKR_TOKEN_WRITE_PROTECTED), 1, nullptr, 1,
            &v.handle),
    VV_NULL(C_CreateObject, phObject, optional, none, session(CKR_TOKEN_WRITE_PROTECTED), 1, v.attribute, 1,
            nullptr),
    VV_NULL(C_CopyObject, pTemplate, optional, none, session(CKR_TOKEN_WRITE_PROTECTED), 1, 3, nullptr, 1,
            &v.handle),
    VV_NULL(C_CopyObject, phNewObject, optional, none, session(CKR_TOKEN_WRITE_PROTECTED), 1, 3, v.attribute, 1,
            nullptr),
    VV_NULL(C_SetAttributeValue, pTemplate, optional, none, session(CKR_TOKEN_WRITE_PROTECTED), 1, 3, nullptr,
            1),
    VV_NULL(C_GetObjectSize, pulSize, needed, digest, session(CKR_DATA_INVALID), 1, 3, nullptr),
    VV_NULL(C_GetAttributeValue, pTemplate, needed, digest, session(CKR_DATA_INVALID), 1, 3, nullptr, 1),
    Row{"C_GetAttributeValue", "pTemplateOfNoRecords", Need::optional, Prep::none, session(CKR_OK),
        [](CK_FUNCTION_LIST* f) { return f->C_GetAttributeValue(1, 3, nullptr, 0); }},
    Row{"C_GetAttributeValue", "pValue", Need::optional, Prep::none, session(CKR_OK),
        [](CK_FUNCTION_LIST* f) {
            // The length starts at 0, so the 21 expected below can only have been written by the
            // call.
            CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
            // Asks object 3 for a single attribute; with pValue null the call should report the
            // length and still succeed.
            const CK_RV rv = f->C_GetAttributeValue(1, 3, &label, 1);
            // Without an open session the call is refused and the length means nothing, so it is
            // checked only after CKR_OK.
            if (rv == CKR_OK) {
                EXPECT_EQ(21u, label.ulValueLen);  // "A certificate object" and its NUL
            }
            // The caller still compares this value with the row's answer; the length check comes
            // on top of it.
            return rv;
        }},
    VV_NULL(C_FindObjectsInit, pTemplate, needed, results, session(CKR_DATA_INVALID), 1, nullptr, 1),
    Row{"C_FindObjectsInit", "pTemplateOfNoRecords", Need::optional, Prep::none, session(CKR_OK),
        [](CK_FUNCTION_LIST* f) { return f->C_FindObjectsInit(1, nullptr, 0); }},
    Row{"C_FindObjectsInit", "pValue", Need::optional, Prep::none, session(CKR_OK),
        [](CK_FUNCTION_LIST* f) {
            // A null value that claims 14 bytes. A comparison that went by the length alone would
            // read through the null pointer.
            CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 14};
            const CK_RV rv = f->C_FindObjectsInit(1, &label, 1);
            CK_OBJECT_HANDLE found[4];
            // Neither 0 nor a possible result for a buffer of four, so the 0 expected below shows
            // that C_FindObjects wrote the count.
            CK_ULONG n = 9;
            // A search exists only if C_FindObjectsInit succeeded; in the states that refuse it
            // there is nothing to fetch.
            if (rv == CKR_OK) {
                EXPECT_RV(CKR_OK, f->C_FindObjects(1, found, 4, &n));
                EXPECT_EQ(0u, n);  // a null value matches no object
            }
            // The search is left open. That does not disturb the test, which compares snapshots
            // only where the row expects a refusal.
            return rv;
        }},
    VV_NULL(C_FindObjects, phObject, needed, results, session(CKR_DATA_INVALID), 1, nullptr, 4, &v.count),
    VV_NULL(C_FindObjects, pulObjectCount, needed, results, session(CKR_DATA_INVALID), 1, &v.handle, 1, nullptr),

    // Digesting: a null digest buffer is a length query, which takes nothing in.
    VV_NULL(C_DigestInit, pMechanism, needed, digest, session(CKR_DATA_INVALID), 1, nullptr),
    VV_NULL(C_Digest, pData, needed, digest, session(CKR_DATA_INVALID), 1, nullptr, 3, v.out, &v.len),
    VV_QUERY(C_Digest, pDigest, digest, session(CKR_OK), 16, 1, v.data, 3, nullptr, &v.len),
    VV_NULL(C_Digest, pulDigestLen, needed, digest, session(CKR_DATA_INVALID), 1, v.data, 3, v.out, nullptr),
    VV_NULL(C_DigestUpdate, pPart, needed, digest, session(CKR_DATA_INVALID), 1, nullptr, 3),
    VV_QUERY(C_DigestFinal, pDigest, digest, session(CKR_OK), 16, 1, nullptr, &v.len),
    VV_NULL(C_DigestFinal, pulDigestLen, needed, digest, session(CKR_DATA_INVALID), 1, v.out, nullptr),

    // Random numbers.
    VV_NULL(C_SeedRandom, pSeed, needed, digest, session(CKR_DATA_INVALID), 1, nullptr, 3),
    VV_NULL(C_GenerateRandom, RandomData, needed, digest, session(CKR_DATA_INVALID), 1, nullptr, 3),

    // The refusing entry points read nothing but their handle.
    VV_NULL(C_EncryptInit, pMechanism, optional, none, session(CKR_MECHANISM_INVALID), 1, nullptr, 1),
    VV_NULL(C_Encrypt, pData, optional, digest, session(notActive), 1, nullptr, 3, v.out, &v.len),
    VV_NULL(C_Encrypt, pEncryptedData, optional, digest, session(notActive), 1, v.data, 3, nullptr, &v.len),
    VV_NULL(C_Encrypt, pulEncryptedDataLen, optional, digest, session(notActive), 1, v.data, 3, v.out, nullptr),
    VV_NULL(C_EncryptUpdate, pPart, optional, digest, session(notActive), 1, nullptr, 3, v.out, &v.len),
    VV_NULL(C_EncryptUpdate, pEncryptedPart, optional, digest, session(notActive), 1, v.data, 3, nullptr, &v.len),
    VV_NULL(C_EncryptUpdate, pulEncryptedPartLen, optional, digest, session(notActive), 1, v.data, 3, v.out,
            nullptr),
    VV_NULL(C_EncryptFinal, pLastEncryptedPart, optional, digest, session(notActive), 1, nullptr, &v.len),
    VV_NULL(C_EncryptFinal, pulLastEncryptedPartLen, optional, digest, session(notActive), 1, v.out, nullptr),
    VV_NULL(C_DecryptInit, pMechanism, optional, none, session(CKR_MECHANISM_INVALID), 1, nullptr, 1),
    VV_NULL(C_Decrypt, pEncryptedData, optional, digest, session(notActive), 1, nullptr, 3, v.out, &v.len),
    VV_NULL(C_Decrypt, pData, optional, digest, session(notActive), 1, v.data, 3, nullptr, &v.len),
    VV_NULL(C_Decrypt, pulDataLen, optional, digest, session(notActive), 1, v.data, 3, v.out, nullptr),
    VV_NULL(C_DecryptUpdate, pEncryptedPart, optional, digest, session(notActive), 1, nullptr, 3, v.out, &v.len),
    VV_NULL(C_DecryptUpdate, pPart, optional, digest, session(notActive), 1, v.data, 3, nullptr, &v.len),
    VV_NULL(C_DecryptUpdate, pulPartLen, optional, digest, session(notActive), 1, v.data, 3, v.out, nullptr),
    VV_NULL(C_DecryptFinal, pLastPart, optional, digest, session(notActive), 1, nullptr, &v.len),
    VV_NULL(C_DecryptFinal, pulLastPartLen, optional, digest, session(notActive), 1, v.out, nullptr),
    VV_NULL(C_SignInit, pMechanism, optional, none, session(CKR_MECHANISM_INVALID), 1, nullptr, 1),
    VV_NULL(C_Sign, pData, optional, digest, session(notActive), 1, nullptr, 3, v.out, &v.len),
    VV_NULL(C_Sign, pSignature, optional, digest, session(notActive), 1, v.data, 3, nullptr, &v.len),
    VV_NULL(C_Sign, pulSignatureLen, optional, digest, session(notActive), 1, v.data, 3, v.out, nullptr),
    VV_NULL(C_SignUpdate, pPart, optional, digest, session(notActive), 1, nullptr, 3),
    VV_NULL(C_SignFinal, pSignature, optional, digest, session(notActive), 1, nullptr, &v.len),
    VV_NULL(C_SignFinal, pulSignatureLen, optional, digest, session(notActive), 1, v.out, nullptr),
    VV_NULL(C_SignRecoverInit, pMechanism, optional, none, session(CKR_FUNCTION_NOT_SUPPORTED), 1, nullptr, 1),
    VV_NULL(C_SignRecover, pData, optional, digest, session(notActive), 1, nullptr, 3, v.out, &v.len),
    VV_NULL(C_SignRecover, pSignature, optional, digest, session(notActive), 1, v.data, 3, nullptr, &v.len),
    VV_NULL(C_SignRecover, pulSignatureLen, optional, digest, session(notActive), 1, v.data, 3, v.out, nullptr),
    VV_NULL(C_VerifyInit, pMechanism, optional, none, session(CKR_FUNCTION_NOT_SUPPORTED), 1, nullptr, 1),
    VV_NULL(C_Verify, pData, optional, digest, session(notActive), 1, nullptr, 3, v.out, 3),
    VV_NULL(C_Verify, pSignature, optional, digest, session(notActive), 1, v.data, 3, nullptr, 3),
    VV_NULL(C_VerifyUpdate, pPart, optional, digest, session(notActive), 1, nullptr, 3),
    VV_NULL(C_VerifyFinal, pSignature, optional, digest, session(notActive), 1, nullptr, 3),
    VV_NULL(C_VerifyRecoverInit, pMechanism, optional, none, session(CKR_FUNCTION_NOT_SUPPORTED), 1, nullptr, 1),
    VV_NULL(C_VerifyRecover, pSignature, optional, digest, session(notActive), 1, nullptr, 3, v.out, &v.len),
    VV_NULL(C_VerifyRecover, pData, optional, digest, session(notActive), 1, v.data, 3, nullptr, &v.len),
    VV_NULL(C_VerifyRecover, pulDataLen, optional, digest, session(notActive), 1, v.data, 3, v.out, nullptr),
    VV_NULL(C_DigestEncryptUpdate, pPart, optional, digest, session(notActive), 1, nullptr, 3, v.out, &v.len),
    VV_NULL(C_DigestEncryptUpdate, pEncryptedPart, optional, digest, session(notActive), 1, v.data, 3, nullptr,
            &v.len),
    VV_NULL(C_DigestEncryptUpdate, pulEncryptedPartLen, optional, digest, session(notActive), 1, v.data, 3, v.out,
            nullptr),
    VV_NULL(C_DecryptDigestUpdate, pEncryptedPart, optional, digest, session(notActive), 1, nullptr, 3, v.out,
            &v.len),
    VV_NULL(C_DecryptDigestUpdate, pPart, optional, digest, session(notActive), 1, v.data, 3, nullptr, &v.len),
    VV_NULL(C_DecryptDigestUpdate, pulPartLen, optional, digest, session(notActive), 1, v.data, 3, v.out, nullptr),
    VV_NULL(C_SignEncryptUpdate, pPart, optional, digest, session(notActive), 1, nullptr, 3, v.out, &v.len),
    VV_NULL(C_SignEncryptUpdate, pEncryptedPart, optional, digest, session(notActive), 1, v.data, 3, nullptr,
            &v.len),
    VV_NULL(C_SignEncryptUpdate, pulEncryptedPartLen, optional, digest, session(notActive), 1, v.data, 3, v.out,
            nullptr),
    VV_NULL(C_DecryptVerifyUpdate, pEncryptedPart, optional, digest, session(notActive), 1, nullptr, 3, v.out,
            &v.len),
    VV_NULL(C_DecryptVerifyUpdate, pPart, optional, digest, session(notActive), 1, v.data, 3, nullptr, &v.len),
    VV_NULL(C_DecryptVerifyUpdate, pulPartLen, optional, digest, session(notActive), 1, v.data, 3, v.out, nullptr),
    VV_NULL(C_GenerateKey, pMechanism, optional, none, session(CKR_MECHANISM_INVALID), 1, nullptr, v.attribute, 1,
            &v.handle),
    VV_NULL(C_GenerateKey, pTemplate, optional, none, session(CKR_MECHANISM_INVALID), 1, &v.mechanism, nullptr, 1,
            &v.handle),
    VV_NULL(C_GenerateKey, phKey, optional, none, session(CKR_MECHANISM_INVALID), 1, &v.mechanism, v.attribute, 1,
            nullptr),
    VV_NULL(C_GenerateKeyPair, pMechanism, optional, none, session(CKR_MECHANISM_INVALID), 1, nullptr, v.attribute,
            1, v.attribute, 1, &v.handle, &v.handle2),
    VV_NULL(C_GenerateKeyPair, pPublicKeyTemplate, optional, none, session(CKR_MECHANISM_INVALID), 1,
            &v.mechanism, nullptr, 1, v.attribute, 1, &v.handle, &v.handle2),
    VV_NULL(C_GenerateKeyPair, pPrivateKeyTemplate, optional, none, session(CKR_MECHANISM_INVALID), 1,
            &v.mechanism, v.attribute, 1, nullptr, 1, &v.handle, &v.handle2),
    VV_NULL(C_GenerateKeyPair, phPublicKey, optional, none, session(CKR_MECHANISM_INVALID), 1, &v.mechanism,
            v.attribute, 1, v.attribute, 1, nullptr, &v.handle2),
    VV_NULL(C_GenerateKeyPair, phPrivateKey, optional, none, session(CKR_MECHANISM_INVALID), 1, &v.mechanism,
            v.attribute, 1, v.attribute, 1, &v.handle, nullptr),
    VV_NULL(C_WrapKey, pMechanism, optional, none, session(CKR_MECHANISM_INVALID), 1, nullptr, 1, 1, v.out,
            &v.len),
    VV_NULL(C_WrapKey, pWrappedKey, optional, none, session(CKR_MECHANISM_INVALID), 1, &v.mechanism, 1, 1, nullptr,
            &v.len),
    VV_NULL(C_WrapKey, pulWrappedKeyLen, optional, none, session(CKR_MECHANISM_INVALID), 1, &v.mechanism, 1, 1,
            v.out, nullptr),
    VV_NULL(C_UnwrapKey, pMechanism, optional, none, session(CKR_MECHANISM_INVALID), 1, nullptr, 1, v.data, 3,
            v.attribute, 1, &v.handle),
    VV_NULL(C_UnwrapKey, pWrappedKey, optional, none, session(CKR_MECHANISM_INVALID), 1, &v.mechanism, 1, nullptr,
            3, v.attribute, 1, &v.handle),
    VV_NULL(C_UnwrapKey, pTemplate, optional, none, session(CKR_MECHANISM_INVALID), 1, &v.mechanism, 1, v.data, 3,
            nullptr, 1, &v.handle),
    VV_NULL(C_UnwrapKey, phKey, optional, none, session(CKR_MECHANISM_INVALID), 1, &v.mechanism, 1, v.data, 3,
            v.attribute, 1, nullptr),
    VV_NULL(C_DeriveKey, pMechanism, optional, none, session(CKR_MECHANISM_INVALID), 1, nullptr, 1, v.attribute, 1,
            &v.handle),
    VV_NULL(C_DeriveKey, pTemplate, optional, none, session(CKR_MECHANISM_INVALID), 1, &v.mechanism, 1, nullptr, 1,
            &v.handle),
    VV_NULL(C_DeriveKey, phKey, optional, none, session(CKR_MECHANISM_INVALID), 1, &v.mechanism, 1, v.attribute, 1,
            nullptr),
    VV_NULL(C_WaitForSlotEvent, pSlot, optional, none, always(CKR_NO_EVENT), CKF_DONT_BLOCK, nullptr, nullptr),
    VV_NULL(C_WaitForSlotEvent, pReserved, optional, none, always(CKR_NO_EVENT), CKF_DONT_BLOCK, &v.slots[0],
            nullptr),
};

// One row in one state, the parameter of a single test. It holds a pointer, not a copy, which
// stays valid because `rows` has static storage.
struct Case {
    const Row* row;
    State state;
};

// Lists every row in every state, so one row yields four neighbouring cases, from Uninitialised to
// User. A new state or row is picked up without a change here.
std::vector<Case> cases()
{
    std::vector<Case> out;
    // The reference matters: the address of `r` is stored, and with a copy it would dangle after
    // each round of the loop.
    for (const Row& r : rows)
        for (int s = 0; s < nstates; ++s)
            out.push_back({&r, static_cast<State>(s)});
    return out;
}

// Brings the module into the state its Case asks for, so that the test body has only to make the
// call. The steps build on each other: initialise, open a session, log in, then prepare the digest
// or search.
class NullPointer : public Module, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        // The base class goes first, since every step below calls through `f`.
        Module::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so without this check the
        // steps below would run on after a failed setup.
        if (HasFatalFailure())
            return;
        const Case& c = GetParam();
        // The comparisons rely on the order of `State`. With userSession, for instance, this step
        // and the next two all run; with noSession only this one does.
        if (c.state >= noSession) {
            ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
        }
        // CKF_SERIAL_SESSION without CKF_RW_SESSION opens a read-only session, which is why the
        // C_SetPIN rows expect CKR_SESSION_READ_ONLY.
        if (c.state >= publicSession) {
            // Needed only as a place for the result; the rows name the session by the literal 1.
            CK_SESSION_HANDLE h;
            ASSERT_RV(CKR_OK, f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
        }
        // Login needs the session opened just above. An equality test is enough here, as
        // userSession is the last state.
        if (c.state == userSession) {
            ASSERT_RV(CKR_OK, logIn(f));
        }
        // A digest or search needs an open session, so in the first two states the preparation is
        // skipped; there the rows expect a refusal for the state itself.
        if (c.state < publicSession || c.row->prep == Prep::none)
            return;
        // Runs for `results` as well as for `digest`, so a search row also has a digest in
        // progress for the snapshots to cover. The macro stops SetUp if the helper fails fatally,
        // which by itself would only end the helper.
        ASSERT_NO_FATAL_FAILURE(digestInProgress(f));
        if (c.row->prep == Prep::results) {
            // One unused record, passed with a count of 0: the pointer is valid but the template
            // is empty. An empty template matches every object the session can see, and that
            // leaves results pending.
            CK_ATTRIBUTE none[1] = {};
            ASSERT_RV(CKR_OK, f->C_FindObjectsInit(1, none, 0));
        }
    }
};

// Makes the one call of this case and judges it by its return value and, for a refusal, by what it
// left untouched. A crash would end the whole test program, so reaching the checks is already part
// of the result.
TEST_P(NullPointer, AnswersWithoutACrash)
{
    const Row& r = *GetParam().row;
    // Looked up by state, so the columns of Answers must keep the order of the enum.
    const CK_RV expected = r.answers[GetParam().state];
    // Taken after SetUp, so that it covers the prepared digest or search, and right before the
    // call, so that a difference can come only from the call.
    const Snapshot before = snapshot(f);
    EXPECT_RV(expected, r.call(f)) << r.function << " with a null " << r.pointer;
    // A refusal, and so every answer to a needed pointer, changes nothing.
    if (expected != CKR_OK) {
        // Decided by the expected answer, not the actual one: a call that wrongly succeeds is
        // still checked for changes. Calls expected to return CKR_OK are left out because some of
        // them, such as C_Finalize and C_OpenSession, are meant to change the state.
        EXPECT_EQ(before, snapshot(f)) << r.function << " with a null " << r.pointer;
    }
}

// The lambda replaces GoogleTest's numeric suffixes with readable ones, so a single case can be
// picked with a filter, for example C_Digest_pData_Public. Names must not repeat within the suite.
INSTANTIATE_TEST_SUITE_P(Hostile, NullPointer, ::testing::ValuesIn(cases()), [](const auto& info) {
    // The first part is made a std::string because two plain character pointers cannot be joined
    // with +.
    return std::string(info.param.row->function) + "_" + info.param.row->pointer + "_" +
           stateNames[info.param.state];
});

}  // namespace
