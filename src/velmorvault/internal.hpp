// SPDX-License-Identifier: MIT
// What the module's units share: each process-wide variable, declared once
// with the unit that owns (and alone writes) it, and the helpers through which
// the other units reach it.
#pragma once

#include "velmorvault/functions.hpp"
#include "velmorvault/schedule.hpp"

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

// The token's internals, apart from the names of the C library and of the
// PKCS #11 header.
namespace token {

// ---- entry.cpp: module core --------------------------------------------------

// 1 between a successful C_Initialize and C_Finalize. Atomic: in the front,
// calls on different sessions read it at once.
extern std::atomic<int> initialized;

// What a C_Initialize argument asks for: OS locking, the application's four
// mutex functions, both, or neither; `partial` for a set of one to three
// functions, `partialos` for that with OS locking. CKR_ARGUMENTS_BAD for a
// non-null pReserved; otherwise CKR_OK with `locking` set.
enum class Locking { none, os, callbacks, both, partial, partialos };
CK_RV readInitArgs(const void* pInitArgs, Locking& locking);

// Reads the settings that every successful C_Initialize takes, before the
// call changes anything: CKR_FUNCTION_FAILED for one that cannot be read.
CK_RV readInitSettings();
// The work of a successful C_Initialize once its arguments are accepted.
void initialize();
// Forgets a C_Initialize without a C_Finalize: for a forked child, which must
// initialise the library again itself.
void forgetInitialization();

// ---- settings.cpp: the settings of the environment -----------------------------

enum class Setting { debug, userpin, sopin, rwsessions, faults, trace, record };
const char* settingName(Setting s);
// The setting's value, or null while it is unset. In secure-execution mode
// every setting but DEBUG is null, and those present are named once a process
// on standard error.
const char* setting(Setting s);
// The refusal of a setting's value at C_Initialize: one line on standard error
// naming the setting and saying why (`why`, a text that follows the name);
// answers CKR_FUNCTION_FAILED.
CK_RV refuseSetting(Setting s, const char* why);
// Reads VELMORVAULT_RW_SESSIONS into `accept`: CKR_FUNCTION_FAILED (refused)
// for a value it does not take.
CK_RV readRwSessions(bool& accept);
// What readRwSessions read, taken once every setting of the call is read.
void acceptRwSessions(bool accept);
// VELMORVAULT_RW_SESSIONS=accept: read/write sessions may be opened.
bool rwSessionsAccepted();

// ---- trace.cpp: the trace --------------------------------------------------------

// Writes one trace line, "VelmorVault: ", `text` and `tail`, when DEBUG is set
// (looked up on every call), where VELMORVAULT_TRACE says (looked up only
// then): unset or empty, standard output; "stderr"; "off", nowhere; anything
// else, the file of that path, appended to (a path that cannot be opened is
// reported once a process on standard error). Each line is one write of its
// own that never waits, raises no SIGPIPE and is no cancellation point: a line
// that cannot be written at once is dropped (platform.hpp).
void trace(const char* text, const char* tail = "");

// ---- guard.cpp: the entry guard ---------------------------------------------------

struct Session;

// The five guard classes: which checks a C_ function makes on entry.
enum class Guard { none, inverted, library, slot, session };

// Traces the call of `site`, counts it in the fault schedule, applies the guard
// of class `g` to `id` (the slot ID or session handle), and, once the guard
// has passed, lets the schedule decide the call. Returns CKR_OK when the call
// may proceed, else its answer; for the session class, `found` (when given)
// then names the session. A call that negotiates a size, given a buffer,
// gives `shortened`, which is then true when the schedule makes the call
// answer as for a buffer too small.
// `caller`, the application's return address for the record, is taken where
// the default is evaluated: in the exported entry point that calls enter().
CK_RV enter(Site site, Guard g, CK_ULONG id = 0, Session** found = nullptr, bool* shortened = nullptr,
            const void* caller = __builtin_return_address(0));

// The entry of a function that continues an operation: the session guard on
// `hSession`, then every bit of `bits` set in the session's operation flags,
// else CKR_OPERATION_NOT_INITIALIZED. The one test of whether an operation is active.
CK_RV enterOperation(Site site, CK_SESSION_HANDLE hSession, CK_FLAGS bits, Session*& found,
                     bool* shortened = nullptr, const void* caller = __builtin_return_address(0));

// An entry point that always answers `answer` once its guard has passed.
CK_RV refuse(Site site, Guard g, CK_ULONG id, CK_RV answer, const void* caller = __builtin_return_address(0));

// The size negotiation of every output buffer but attribute values. A null
// pulLen is CKR_DATA_INVALID. Otherwise `needed` is stored in *pulLen; a null
// `buffer` asks only for the size (CKR_OK); one whose length is below `needed`,
// or any when the schedule has `shortened` the call, gets CKR_BUFFER_TOO_SMALL;
// else write() fills it and the answer is CKR_OK.
template <class Write>
CK_RV negotiate(const void* buffer, CK_ULONG* pulLen, CK_ULONG needed, bool shortened, Write write)
{
    if (pulLen == nullptr)
        return CKR_DATA_INVALID;
    const CK_ULONG have = *pulLen;
    *pulLen = needed;
    if (buffer == nullptr)
        return CKR_OK;
    if (have < needed || shortened)
        return CKR_BUFFER_TOO_SMALL;
    write();
    return CKR_OK;
}

// ---- session.cpp: sessions, login and the PINs --------------------------------

constexpr CK_SESSION_HANDLE sessionhandle = 1;
constexpr CK_SLOT_ID slotid = 0;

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

// ---- login.cpp: who is logged in ------------------------------------------------

// The login is the token's, for every session.
enum class Login { none, user, so };
Login loggedIn();
void logIn(Login who);
// The normal user, or the SO, is logged in.
bool userLoggedIn();
bool soLoggedIn();
// Nobody is logged in any more.
void logout();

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

constexpr CK_ULONG maxobjects = 4;

// The digest bit of the operation flags.
constexpr std::uint32_t digestbit = CKF_DIGEST;

// ---- a session ---------------------------------------------------------------

// What is a session's own: how it was opened and what it has in progress. Who
// is logged in is the token's; a session's state follows from that and its flags.
// Besides the session unit, digesting (digest.cpp) writes the digest fields of
// the operation (the CKF_DIGEST bit of flags, mechanism and context), the search
// (objects.cpp) writes nfound and found, and opstate.cpp restores a saved one.
struct Session {
    CK_FLAGS flags;  // CKF_SERIAL_SESSION, and CKF_RW_SESSION for a read/write session
    OperationState operation;
};

// The state that C_GetSessionInfo reports for `s`.
CK_STATE sessionState(const Session& s);
// Ends every operation: no digest, no pending results.
void resetOperations(Session& s);

// ---- objects.cpp: the four objects ---------------------------------------------

// `hObject` names one of the four objects (1 to maxobjects).
bool isObjectHandle(CK_OBJECT_HANDLE hObject);

// ---- digest.cpp, for the random generator ---------------------------------------

// The SHA-1 digest of `len` bytes at `data`, whatever their length.
void sha1Of(const unsigned char* data, CK_ULONG len, unsigned char (&digest)[20]);

// ---- the session table -----------------------------------------------------------
// One per library: the module's holds one session (onesession.cpp), the front's
// up to its maximum (src/front/sessions.cpp). Handles are given lowest free first.
// What the front's caller holds is said with each (src/front/front.hpp
// declares it again for the analysis; the session's lock is asserted).

// The open session `hSession`, or null. Front: its record is the caller's to
// use while it holds the session's lock.
Session* findSession(CK_SESSION_HANDLE hSession);
// Some session is open. Front: no lock; exact under the table's.
bool anySession();
// CKR_OK while another session fits, else the table's answer to one more.
// Front: the caller holds the table's lock.
CK_RV roomForSession();
// Opens the session of the lowest free handle, which it stores in `hSession`;
// roomForSession() has said that it fits. Front: the caller holds the table's
// lock and that handle's session lock.
Session& addSession(CK_SESSION_HANDLE& hSession, CK_FLAGS flags);
// Front: the caller holds the table's lock and the session's.
void removeSession(CK_SESSION_HANDLE hSession);
// Every session closed, each once no call is at work in it. Front: the
// caller holds the table's lock, and no session's (each is taken in turn).
void removeSessions();
// Every session closed and the login gone, for a restart or a removal that
// the schedule decided in a call that may be at work in a session: at once in
// the module; the front does it once the call has given back its locks,
// before it returns (src/front/sessions.cpp).
void dropSessions();
// The login gone, for a logout that the schedule decided in a call of `site`:
// at once; in the front under the login's lock (taken unless the call holds it).
void dropLogin(Site site);
// How many fit, are open, and are open read/write: counted from the table,
// with no lock in the front (a moment's view while others open and close).
CK_ULONG sessionCapacity();
CK_ULONG sessionCount();
CK_ULONG rwSessionCount();

// ---- faults.cpp: the fault schedule at work ------------------------------------

// Reads VELMORVAULT_FAULTS at C_Initialize, when its text differs from the one
// the schedule was read from: the schedule then starts again. CKR_FUNCTION_FAILED
// for a schedule that cannot be read, which leaves the one before in place.
CK_RV readFaults();
// A schedule with something in it: what every call tests once, the one branch
// that a process without a schedule pays.
bool faultsScheduled();
// Counts the call of `site`, whatever it will answer, and gives its numbers,
// taken at once under the schedule's lock; none for a site that no item names
// (itself or "*"), which takes no lock, since nothing can fire for it.
CallNumbers countFault(Site site);
// Decides the call of `site` that countFault numbered, once its guard has
// passed, and does what the fault says; CKR_OK when the call is to run as
// usual (a delay or a logout done, or *shortened set), else the call's answer.
// `fired`: a term fired.
CK_RV applyFault(Site site, const CallNumbers& numbers, bool* shortened, bool& fired);
// The token is in its slot (always, without a schedule that removes it), and
// the slot can lose it.
bool tokenPresent();
bool slotRemovable();
// Takes a slot event, if one is pending.
bool takeSlotEvent();
// For C_Finalize: pending events dropped, a removal ended.
void endFaults();

// ---- record.cpp: the record of calls ---------------------------------------------

// Reads VELMORVAULT_RECORD at a successful C_Initialize, before the schedule:
// a path, to which a line "start PID" and the module map ("map PID TEXT", a
// line of /proc/self/maps each) are appended, and from then on a line for
// every call that enter() sees:
//   call PID FUNCTION COUNT site|nosite GUARD fired|- ENTRY buffer|- CALLER SHAPE
// COUNT is the schedule's count at the site; "site" a call the schedule could
// fail (a counted site whose guard passed); GUARD the guard's answer, ENTRY
// the answer of the entry (CKR_OK when the call went on to its work); "buffer",
// a size negotiation given a buffer; CALLER the return address in the
// application; SHAPE, for C_GetAttributeValue, the types asked and "/size"
// or "/values", else "-". A path that cannot be opened is reported on standard
// error, and nothing is recorded. Elsewhere than Linux a value is refused.
CK_RV readRecord();
// The record is on: the schedule's count and decision then run for every call.
bool recording();
// For the front's entry points: the caller of the call about to enter the token.
void noteCaller(const void* caller);
// For C_GetAttributeValue, before its entry: the template, for the shape.
void noteTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
struct RecordedCall {
    Site site;
    std::uint64_t count;
    bool failable;
    CK_RV guard;
    bool fired;
    CK_RV entry;
    bool buffer;
    const void* caller;
};
void recordCall(const RecordedCall& call);

// ---- the schedule's lock: the module has none, the front its own ----------------
// False when it cannot be taken (the application's LockMutex failed): the
// schedule then neither counts nor decides that call. Front: taken last, after
// any lock the call holds, and held for one count or one decision.
bool lockFaults();
void unlockFaults();

}  // namespace token
