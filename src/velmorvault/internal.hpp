// SPDX-License-Identifier: MIT
// What the module's units share: each process-wide variable, declared once
// with the unit that owns (and alone writes) it, and the helpers through which
// the other units reach it.
#pragma once

#include <cstdint>

// Everything declared by these two headers is the module's interface and the
// only thing it exports; the build hides every other symbol.
#pragma GCC visibility push(default)
#include <p11-kit/pkcs11.h>
#include <velmorvault/digest.h>
#pragma GCC visibility pop

// ---- entry.cpp: module core --------------------------------------------------

extern int initialized;  // 1 between a successful C_Initialize and C_Finalize

// The five guard classes: which checks a C_ function makes on entry.
enum class Guard { none, inverted, library, slot, session };

// Traces `name` and applies the guard of class `g` to `id` (the slot ID or
// session handle). Returns CKR_OK when the call may proceed, else its refusal.
CK_RV enter(const char* name, Guard g, CK_ULONG id = 0);

// The entry of a function that continues an operation: the session guard on
// `hSession`, then every bit of `bits` set in opstate.flags, else
// CKR_OPERATION_NOT_INITIALIZED.
CK_RV enterOperation(const char* name, CK_SESSION_HANDLE hSession, CK_FLAGS bits);

// An entry point that always answers `answer` once its guard has passed.
CK_RV refuse(const char* name, Guard g, CK_ULONG id, CK_RV answer);

// The size negotiation of every output buffer but attribute values: stores
// `needed` in *pulLen; CKR_BUFFER_TOO_SMALL when `buffer` is given and the
// caller's length is below `needed`, else CKR_OK. With CKR_OK and a non-null
// `buffer` the caller then writes `needed` bytes (or entries).
CK_RV negotiate(const void* buffer, CK_ULONG* pulLen, CK_ULONG needed);

// ---- session.cpp: the session, login and the PINs ----------------------------

extern int session;                  // 1 while the one session is open
extern CK_SESSION_INFO sessioninfo;  // its record; kept while closed

constexpr CK_SESSION_HANDLE sessionhandle = 1;
constexpr CK_SLOT_ID slotid = 0;

void closeSession();
// The normal user is logged in (CKS_RO_USER_FUNCTIONS or CKS_RW_USER_FUNCTIONS).
bool userLoggedIn();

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
// Every bit of `bits` is set in opstate.flags.
bool operationActive(CK_FLAGS bits);
