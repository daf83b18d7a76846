// SPDX-License-Identifier: MIT
// What the module's units share: each process-wide variable, declared once
// with the unit that owns (and alone writes) it, and the helpers through which
// the other units reach it.
#pragma once

#include "velmorvault/functions.hpp"

#include <atomic>
#include <cstdint>

// Built into the front (VELMORVAULT_INNER), the token's entry points take the
// names inner_C_...: the front's own C_ functions are the exported ones, and
// each calls the token's through these names.
#ifdef VELMORVAULT_INNER
#define VELMORVAULT_PRAGMA(text) _Pragma(#text)
#define VELMORVAULT_INNER_NAME(name) VELMORVAULT_PRAGMA(redefine_extname name inner_##name)
VELMORVAULT_FUNCTIONS(VELMORVAULT_INNER_NAME)
#endif

// Everything declared by these two headers is the module's interface and the
// only thing it exports; the build hides every other symbol. On Windows the
// header marks the C_ functions for export only when CRYPTOKI_EXPORTS is set.
// The front's copy of the token exports nothing of its own: its declarations
// go without the attribute.
#define CRYPTOKI_EXPORTS
#if defined(_WIN32) && defined(VELMORVAULT_INNER)
#pragma push_macro("__declspec")
#undef __declspec
#define __declspec(attribute)
#endif
#pragma GCC visibility push(default)
#include <p11-kit/pkcs11.h>
#include <velmorvault/digest.h>
#pragma GCC visibility pop
#if defined(_WIN32) && defined(VELMORVAULT_INNER)
#pragma pop_macro("__declspec")
#endif

// ---- entry.cpp: module core --------------------------------------------------

// 1 between a successful C_Initialize and C_Finalize. Atomic: a blocking
// C_WaitForSlotEvent reads it from a thread of its own while others call.
extern std::atomic<int> initialized;

// What a C_Initialize argument asks for: OS locking, the application's four
// mutex functions, both, or neither; `partial` for a set of one to three
// functions, `partialos` for that with OS locking. CKR_ARGUMENTS_BAD for a
// non-null pReserved; otherwise CKR_OK with `locking` set.
enum class Locking { none, os, callbacks, both, partial, partialos };
CK_RV readInitArgs(const void* pInitArgs, Locking& locking);

// The work of a successful C_Initialize once its arguments are accepted.
void initialize();
// Forgets a C_Initialize without a C_Finalize: for a forked child, which must
// initialise the library again itself.
void forgetInitialization();

// ---- guard.cpp: the trace and the entry guard ----------------------------------

// The trace: with DEBUG set, looked up on every call, each call writes one
// line "VelmorVault: <its name>()". traceWanted() looks DEBUG up; traceLine(text)
// then looks VELMORVAULT_TRACE up and writes the line for `text` where it
// says: unset or empty, standard output; "stderr"; "off", nowhere; anything
// else, the file of that path, appended to (a path that cannot be opened is
// reported once a process on standard error). Each line is one write of its
// own that never waits, raises no SIGPIPE and is no cancellation point: a line
// that cannot be written at once is dropped (platform.hpp).
// enter() writes the line of the module's calls; the front writes its calls'
// lines itself, before it takes its lock, so its copy of the token writes none.
bool traceWanted();
void traceLine(const char* text);

// The five guard classes: which checks a C_ function makes on entry.
enum class Guard { none, inverted, library, slot, session };

// Traces `name` and applies the guard of class `g` to `id` (the slot ID or
// session handle). Returns CKR_OK when the call may proceed, else its refusal.
CK_RV enter(const char* name, Guard g, CK_ULONG id = 0);

// The entry of a function that continues an operation: the session guard on
// `hSession`, then every bit of `bits` set in opstate.flags, else
// CKR_OPERATION_NOT_INITIALIZED. The one test of whether an operation is active.
CK_RV enterOperation(const char* name, CK_SESSION_HANDLE hSession, CK_FLAGS bits);

// An entry point that always answers `answer` once its guard has passed.
CK_RV refuse(const char* name, Guard g, CK_ULONG id, CK_RV answer);

// The size negotiation of every output buffer but attribute values. A null
// pulLen is CKR_DATA_INVALID. Otherwise `needed` is stored in *pulLen; a null
// `buffer` asks only for the size (CKR_OK); one whose length is below `needed`
// gets CKR_BUFFER_TOO_SMALL; else write() fills it and the answer is CKR_OK.
template <class Write>
CK_RV negotiate(const void* buffer, CK_ULONG* pulLen, CK_ULONG needed, Write write)
{
    if (pulLen == nullptr)
        return CKR_DATA_INVALID;
    const CK_ULONG have = *pulLen;
    *pulLen = needed;
    if (buffer == nullptr)
        return CKR_OK;
    if (have < needed)
        return CKR_BUFFER_TOO_SMALL;
    write();
    return CKR_OK;
}

// ---- session.cpp: the session, login and the PINs ----------------------------

extern int session;                  // 1 while the one session is open
extern CK_SESSION_INFO sessioninfo;  // its record; kept while closed

constexpr CK_SESSION_HANDLE sessionhandle = 1;
constexpr CK_SLOT_ID slotid = 0;

void closeSession();
// The normal user is logged in (CKS_RO_USER_FUNCTIONS or CKS_RW_USER_FUNCTIONS).
bool userLoggedIn();

// The state of a session with `flags` that nobody is logged in to: the public
// states equal the read/write flag, CKS_RO_PUBLIC_SESSION 0, CKS_RW_PUBLIC_SESSION it.
static_assert(CKS_RO_PUBLIC_SESSION == 0 && CKS_RW_PUBLIC_SESSION == CKF_RW_SESSION);
constexpr CK_STATE publicState(CK_FLAGS flags)
{
    return flags & CKF_RW_SESSION;
}

// A PIN, offered or stored, is 4 to 32 bytes; this many wrong ones in a row
// lock it for the life of the process.
constexpr CK_ULONG minpinlen = 4;
constexpr CK_ULONG maxpinlen = 32;
constexpr int maxpintries = 3;

// Reads the user and SO PIN settings (VELMORVAULT_USER_PIN, VELMORVAULT_SO_PIN)
// on its first call; every later call does nothing. C_Initialize calls it.
void loadPinSettings();
// Tries left for the user and for the SO PIN: maxpintries down to 0 (locked).
int userTries();
int soTries();

// ---- token.cpp: the token's descriptions --------------------------------------

// Writes the UTC time of the call as 16 characters, YYYYMMDDhhmmss and "00",
// with no NUL, into `text`, and nothing beyond it.
void getutctime(CK_CHAR (&text)[16]);

// ---- opstate.cpp: the operation state record --------------------------------

// 120 bytes; saved and restored as it lies in memory.
struct OperationState {
    std::uint32_t flags;      // operation bits, CKF_ mechanism-function values
    std::uint32_t mechanism;  // CKM_MD5 or CKM_SHA_1 while a digest is active
    union {
        md5ctx md5;
        sha1ctx sha1;
        unsigned char bytes[92];
    } context;
    std::uint32_t nfound;    // search results still to hand out, 0 to 4
    std::uint32_t found[4];  // their handles; entries 0 .. nfound-1 are pending
};
// Besides its own unit, digesting (digest.cpp) writes the digest fields (the
// CKF_DIGEST bit of flags, mechanism and context) and the search (objects.cpp)
// writes nfound and found; nobody writes anything else of the record.
extern OperationState opstate;

constexpr CK_ULONG maxobjects = 4;

// Ends every operation of the previous session: no digest, no pending results.
void resetOperations();
// The front keeps each of its sessions' operations while another one's is in
// opstate: a copy out, and the copy put back.
void stowOperation(OperationState& into);
void resumeOperation(const OperationState& from);

// The digest bit of opstate.flags.
constexpr std::uint32_t digestbit = CKF_DIGEST;

// ---- objects.cpp: the four objects ---------------------------------------------

// `hObject` names one of the four objects (1 to maxobjects).
bool isObjectHandle(CK_OBJECT_HANDLE hObject);

// ---- session.cpp, for the front: many sessions in the one session -------------

// What is a session's own between its calls: its flags and its operations. The
// login (the session state) is the token's, shared by all of them.
struct SessionRecord {
    CK_FLAGS flags;
    OperationState operation;
};
// Copies the open session's own part out.
void stowSession(SessionRecord& into);
// Opens the one session again as the session of `from`, keeping the login.
void resumeSession(const SessionRecord& from);
// The login, to be carried over a C_OpenSession, which starts every session public.
CK_STATE sessionState();
void keepLogin(CK_STATE state);
