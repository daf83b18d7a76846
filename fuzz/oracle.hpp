// SPDX-License-Identifier: MIT
// The oracle of every call: what a caller can observe before and after it,
// the record's invariants, the buffers after it, its guard and C_Initialize's
// locking modes. Its own account of each guard class: the token's guard code
// is never asked.
#pragma once

#include "arguments.hpp"
#include "front_model.hpp"
#include "library.hpp"

namespace harness {

// ---- what a caller can observe -----------------------------------------------

struct Observed {
    int initialized;
    int session;
    CK_SESSION_INFO sessioninfo;    // the record itself, also while closed
    token::OperationState opstate;  // digest and pending search results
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
        token::OperationState record;
    } sessions[front ? maxsessions : 1];
};

constexpr CK_FLAGS pinflags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED |
                              CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;

// The token's own record of session h, or an empty one while h is not open.
const token::OperationState& recordOf(CK_SESSION_HANDLE h);

// A program with a fault schedule: the observer's own calls would go through
// the schedule too, be counted and decided, so only what the token holds is
// observed then.
extern bool scheduledProgram;

Observed observe();

// The first field that differs, or null.
const char* difference(const Observed& a, const Observed& b, CK_FLAGS flagsMask);

void checkRecord(const token::OperationState& record, const char* after);
void checkInvariants(const char* after);

// ---- the buffers after a call ----------------------------------------------------

void checkBuffers(const Call& c, CK_RV rv, bool attributeCall);

// ---- the guard, as the behaviour orders it -----------------------------------------

CK_RV expectedGuard(const Call& c, const Observed& before);
void checkGuard(const Call& c, const Observed& before, CK_RV rv);

// ---- the locking modes ---------------------------------------------------------------

void checkInitialize(const CK_C_INITIALIZE_ARGS* args, CK_RV rv, int created);

}  // namespace harness
