// SPDX-License-Identifier: MIT
#include "oracle.hpp"

#include "report.hpp"

#include <algorithm>
#include <cstring>

using namespace token;

namespace harness {

// ---- what a caller can observe -----------------------------------------------

namespace {

// Compares the four fields that readInternals() fills, so a field added there has to be added here
// too.
bool sameInternals(const Observed& a, const Observed& b)
{
    return a.initialized == b.initialized && a.session == b.session &&
           std::memcmp(&a.sessioninfo, &b.sessioninfo, sizeof a.sessioninfo) == 0 &&
           std::memcmp(&a.opstate, &b.opstate, sizeof a.opstate) == 0;
}

}  // namespace

// A closed session gives a shared empty record, so callers need no null check. For an open one the
// reference is to the token's live record, which later calls can change; a snapshot has to copy
// it.
const OperationState& recordOf(CK_SESSION_HANDLE h)
{
    static const OperationState none = {};
    const Session* s = findSession(h);
    return s != nullptr ? s->operation : none;
}

namespace {

// Session 1 as the token holds it: its info, from its flags and the login.
CK_SESSION_INFO infoOf(CK_SESSION_HANDLE h)
{
    CK_SESSION_INFO info;
    // A closed session leaves the info all zero, which makes two snapshots of it compare equal.
    std::memset(&info, 0, sizeof info);
    if (const Session* s = findSession(h))
        info = {slotid, sessionState(*s), s->flags, 0};
    return info;
}

// Reads the token without calling the API. On the front `session` says whether any session is
// open, while the info and record are those of session 1: with only session 2 open the flag is 1
// and both are empty.
void readInternals(Observed& o)
{
    o.initialized = initialized;
    o.session = anySession() ? 1 : 0;
    o.sessioninfo = infoOf(1);
    std::memcpy(&o.opstate, &recordOf(1), sizeof o.opstate);
}

// The front's open sessions, through the API or, under a fault schedule, as
// the token holds them, with the counts that C_GetTokenInfo would give.
void readSessions(Observed& o, bool api)
{
    // In the module's build the array stays zero, so difference() finds it equal.
    if constexpr (!front)
        return;
    if (!api) {
        // Stands in for C_GetTokenInfo, which is not called on this path; with the API the caller
        // has already filled these three.
        o.tokenRv = CKR_OK;
        o.sessionCount = sessionCount();
        o.rwSessionCount = rwSessionCount();
    }
    // The model chooses the handles, so it must already include the last call. A session that the
    // model has open and the token has lost still gets an entry, with an error in rv.
    for (CK_SESSION_HANDLE h = 1; h <= maxsessions; ++h) {
        if (!model.isOpen(h))
            continue;
        Observed::Session& s = o.sessions[h - 1];
        s.open = 1;
        if (api) {
            s.rv = f->C_GetSessionInfo(h, &s.info);
        } else {
            s.rv = findSession(h) != nullptr ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
            s.info = infoOf(h);
        }
        std::memcpy(&s.record, &recordOf(h), sizeof s.record);
    }
}

}  // namespace

// Set by the driver for each input before its first snapshot; it decides whether observe() may
// call the API.
bool scheduledProgram = false;

// Takes the snapshot that the driver compares before and after each call. Without a schedule it
// adds the API's answers, refusals included, to the token's internals; with one it reads internals
// alone.
Observed observe()
{
    Observed o;
    // Clears padding and unused entries too, since snapshots are compared with memcmp and stray
    // bytes would look like a change.
    std::memset(&o, 0, sizeof o);
    readInternals(o);
    // The fields that only the API fills stay zero in every snapshot of a scheduled program, so
    // they compare equal.
    if (scheduledProgram) {
        readSessions(o, false);
        return o;
    }
    o.sessionRv = f->C_GetSessionInfo(1, &o.apiSession);
    CK_TOKEN_INFO token;
    std::memset(&token, 0, sizeof token);
    o.tokenRv = f->C_GetTokenInfo(0, &token);
    o.tokenFlags = token.flags;
    o.sessionCount = token.ulSessionCount;
    o.rwSessionCount = token.ulRwSessionCount;
    unsigned char* saved = arena.observerSlot(sizeof o.state);
    // Cleared first, so a refused or shorter answer leaves the same zero bytes each time and not
    // leftovers of an earlier snapshot.
    std::memset(saved, 0, sizeof o.state);
    // Goes in as the buffer's capacity and comes back as the length that difference() compares.
    o.stateLen = sizeof o.state;
    o.stateRv = f->C_GetOperationState(1, saved, &o.stateLen);
    std::memcpy(o.state, saved, sizeof o.state);
    if constexpr (front) {
        readSessions(o, true);
        // Read again after the observer's own calls, so the snapshot holds the internals as the
        // next call will find them.
        readInternals(o);
        return o;
    }
    // A second reading after the API queries: if it differs from the first, the queries themselves
    // changed the token, and comparing snapshots would blame the wrong call.
    Observed again;
    std::memset(&again, 0, sizeof again);
    readInternals(again);
    if (!sameInternals(o, again))
        fail("observing the token changed it");
    return o;
}

// Names the first difference, or gives null if there is none. Internals come before API answers,
// so a changed record is reported as itself and not as the changed query that follows from it.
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
    // The XOR leaves the bits that differ and the mask drops those allowed to. After
    // CKR_PIN_INCORRECT the driver passes ~pinflags, so a change in the PIN flags alone gives 0;
    // for other answers every bit counts.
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
    // Comes before the loop, which uses nfound as its bound into found.
    if (record.nfound > maxobjects)
        fail("after %s: nfound is %u", after, record.nfound);
    for (std::uint32_t i = 0; i < record.nfound; ++i)
        if (record.found[i] < 1 || record.found[i] > maxobjects)
            fail("after %s: pending result %u is handle %u", after, i, record.found[i]);
}

// Looks at session 1 alone, and a closed one passes as an empty record; checkSessions() applies
// checkRecord() to the front's other sessions.
void checkInvariants(const char* after)
{
    checkRecord(recordOf(1), after);
    const int init = initialized;
    if (init != 0 && init != 1)
        fail("after %s: initialized %d", after, init);
    // Skipped while uninitialised, because C_Finalize may leave a session behind in the token.
    if (init && findSession(1) != nullptr) {
        const CK_SESSION_INFO info = infoOf(1);
        if (info.state != CKS_RO_PUBLIC_SESSION && info.state != CKS_RO_USER_FUNCTIONS)
            fail("after %s: session state %lu", after, static_cast<unsigned long>(info.state));
        // Both session flags are tested: a session has to be serial and must not be read-write,
        // which fits the two read-only states allowed above.
        if (!(info.flags & CKF_SERIAL_SESSION) || (info.flags & CKF_RW_SESSION))
            fail("after %s: session flags 0x%lX", after, static_cast<unsigned long>(info.flags));
    }
}

// ---- the buffers after a call ----------------------------------------------------

namespace {

constexpr CK_ULONG unavailable = CK_UNAVAILABLE_INFORMATION;

// With these codes C_GetAttributeValue may still have filled records and values, so checkBuffers()
// does not treat them as plain refusals.
bool attributeCode(CK_RV rv)
{
    return rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_BUFFER_TOO_SMALL;
}

}  // namespace

// Each role sets `from`, the first byte that must still match the saved copy: 0 demands an
// untouched buffer and b.size allows any change.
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
            // The length may be written on CKR_BUFFER_TOO_SMALL as well, since that answer reports
            // the size needed.
            if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
                from = b.size;
            break;
        case Role::records: {
            const auto* now = reinterpret_cast<const CK_ATTRIBUTE*>(b.p);
            const auto* was = reinterpret_cast<const CK_ATTRIBUTE*>(arena.savedOf(b));
            for (std::size_t i = 0; i < b.size / sizeof(CK_ATTRIBUTE); ++i) {
                CK_ATTRIBUTE old;  // the saved bytes need not be aligned
                std::memcpy(&old, was + i, sizeof old);
                // Checked whatever the answer, because `from` may free the whole buffer below.
                // That leaves the length as the one field of a record that the call may change.
                if (now[i].type != old.type || now[i].pValue != old.pValue)
                    fail("%s changed the type or pValue of record %zu", c.name, i);
            }
            if (attrDone)
                from = b.size;
            break;
        }
        case Role::out:
            // An attribute's value buffer may be filled under the three attribute codes too, other
            // outputs only on CKR_OK. The reported length counts units: 2 reported in a 32-byte
            // buffer of 8-byte units gives min(2, 4) * 8 = 16, so bytes 16 to 31 must be
            // unchanged. A length beyond the buffer is cut to its size, and an unavailable one
            // allows no write.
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
    // Judges by the state before the call, since the call may have changed it.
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
        // Comes before the handle is looked at: with no session open even handle 1 gets
        // CKR_SESSION_CLOSED.
        if (!before.session)
            return CKR_SESSION_CLOSED;
        // Uses the live model and not `before`, so on the front this has to run before advance()
        // records the call's effect.
        if constexpr (front)
            return model.isOpen(c.id) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
        return c.id == 1 ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
    }
    return CKR_GENERAL_ERROR;
}

namespace {

bool guardCode(CK_RV rv)
{
    return rv == CKR_CRYPTOKI_NOT_INITIALIZED || rv == CKR_SESSION_CLOSED || rv == CKR_SESSION_HANDLE_INVALID ||
           rv == CKR_SLOT_ID_INVALID;
}

}  // namespace

// Works both ways: a guard that refuses must give its exact code, and one that passes must not be
// followed by a guard code. The driver uses it for calls that the schedule did not decide.
void checkGuard(const Call& c, const Observed& before, CK_RV rv)
{
    const CK_RV expected = expectedGuard(c, before);
    if (expected != CKR_OK) {
        if (rv != expected)
            fail("%s answered 0x%lX where its guard answers 0x%lX", c.name, static_cast<unsigned long>(rv),
                 static_cast<unsigned long>(expected));
        return;
    }
    // Calls without a guard are exempt and may give these codes for reasons of their own.
    if (c.guard != Guard::none && guardCode(rv))
        fail("%s answered the guard code 0x%lX after its guard passed", c.name, static_cast<unsigned long>(rv));
    // Reached only once the guard has passed. A bad object handle then outranks other errors:
    // handle 0 with a bad argument besides still has to give CKR_OBJECT_HANDLE_INVALID.
    if (c.objectCall && (c.object == 0 || c.object > maxobjects) && rv != CKR_OBJECT_HANDLE_INVALID)
        fail("%s answered 0x%lX for object handle 0x%lX", c.name, static_cast<unsigned long>(rv),
             static_cast<unsigned long>(c.object));
}

// ---- the locking modes ---------------------------------------------------------------

namespace {

// The module takes no locking mode. The front takes them all but a partial set
// of callbacks, and makes its lock of the application's mutex unless the OS
// mutex may be used as well; a refusal creates no mutex.
// The front makes one mutex for each of its locks: the session table, each
// session, the login, the random sequence and the fault schedule.
constexpr int frontmutexes = static_cast<int>(maxsessions) + 4;

}  // namespace

void checkInitialize(const CK_C_INITIALIZE_ARGS* args, CK_RV rv, int created)
{
    // Null arguments count as no callbacks; otherwise each comparison adds 0 or 1, so 1 to 3 means
    // a partial set.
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
    // Four callbacks without CKF_OS_LOCKING_OK make 64 + 4 = 68 mutexes; with the flag, without
    // callbacks or after a refusal the count must be 0.
    const int expected = rv == CKR_OK && callbacks == 4 && !os ? frontmutexes : 0;
    if (created != expected)
        fail("C_Initialize answered 0x%lX and created %d mutexes, not %d", static_cast<unsigned long>(rv), created,
             expected);
}

}  // namespace harness
