// SPDX-License-Identifier: MIT
#include "front_oracle.hpp"

#include "callbacks.hpp"
#include "front_model.hpp"
#include "report.hpp"

#include <algorithm>
#include <cstring>

using namespace token;

namespace harness {

namespace {

// Gives a function's slot number as a constant expression, which is what lets it stand as a case
// label: C_Initialize is 0 and the member right after it is 1. The file undefines it once
// advance() is done with it.
#define VV_SLOT(fn) slotOf(offsetof(CK_FUNCTION_LIST, fn))

// The call's own work, once the schedule has let it run.
void advanceCall(unsigned op, const Call& c, CK_RV rv)
{
    // The model still stands as it was before the call here, so a session that C_CloseSession has
    // just closed still counts as open. s is null for a call that names no open session, and the
    // cases past the CKR_OK test use it untested: they rest on the driver having already held such
    // a handle to its guard's refusal.
    const bool named = c.guard == Guard::session && model.isOpen(c.id);
    Shadow* s = named ? &model.op[c.id - 1] : nullptr;
    switch (op) {
    case VV_SLOT(C_DigestUpdate):
    case VV_SLOT(C_Digest):
    case VV_SLOT(C_DigestFinal):
    case VV_SLOT(C_GetOperationState):
        // The two sides must differ: with a digest running this code is wrong, and without one it
        // is the sole right answer. A session that began no digest and gets an argument error
        // compares false with false and fails, so the missing operation has to be reported ahead
        // of bad arguments.
        if (named && (rv == CKR_OPERATION_NOT_INITIALIZED) == s->digest)
            fail("%s answered 0x%lX for session %lu, whose own calls %s a digest", c.name,
                 static_cast<unsigned long>(rv), static_cast<unsigned long>(c.id), s->digest ? "began" : "never began");
        break;
    case VV_SLOT(C_OpenSession):
        // Holds in both directions: with all 64 sessions open no other answer will do, and with 63
        // open CKR_SESSION_COUNT is wrong. An uninitialised library or another slot is left to the
        // guard.
        if (model.initialized && c.id == 0 && (rv == CKR_SESSION_COUNT) != (model.count == maxsessions))
            fail("C_OpenSession answered 0x%lX with %lu sessions open", static_cast<unsigned long>(rv),
                 static_cast<unsigned long>(model.count));
        break;
    case VV_SLOT(C_WaitForSlotEvent): {
        // Each removal and insertion once, then none (the call never blocks here).
        const bool event = model.initialized && model.events > 0;
        // A null output pointer matters only when an event is pending. With two events and a null
        // pointer the answer is CKR_DATA_INVALID and one event is left, as the refused call still
        // uses it up; with none pending the same call gets CKR_NO_EVENT.
        const CK_RV expected = !event ? CKR_NO_EVENT : c.out != nullptr ? CKR_OK : CKR_DATA_INVALID;
        if (rv != expected)
            fail("C_WaitForSlotEvent answered 0x%lX with %u slot events pending, not 0x%lX",
                 static_cast<unsigned long>(rv), model.events, static_cast<unsigned long>(expected));
        // Counted down here and not in the second switch, because an event is used up even when
        // the answer is CKR_DATA_INVALID.
        if (event)
            --model.events;
        break;
    }
    case VV_SLOT(C_GetSlotList):
        // A nonzero c.value asks for slots with a token in them, so the count is 0 only when that
        // is asked while the token is out; asked for every slot, the list has 1 either way.
        if (rv == CKR_OK && *c.outLen != (c.value != 0 && !model.present ? 0 : 1))
            fail("C_GetSlotList(%lu) counted %lu slots with the token %s", static_cast<unsigned long>(c.value),
                 static_cast<unsigned long>(*c.outLen), model.present ? "in" : "out");
        break;
    case VV_SLOT(C_GetSlotInfo):
        if (rv == CKR_OK &&
            ((static_cast<const CK_SLOT_INFO*>(c.out)->flags & CKF_TOKEN_PRESENT) != 0) != model.present)
            fail("C_GetSlotInfo's flags 0x%lX say otherwise of the token, which is %s",
                 static_cast<unsigned long>(static_cast<const CK_SLOT_INFO*>(c.out)->flags),
                 model.present ? "in" : "out");
        break;
    default:
        break;
    }
    // The checks above hold for refusals too. Below, the call succeeded, and only then do its
    // effects enter the model; a refusal leaves the model as it was.
    if (rv != CKR_OK)
        return;
    switch (op) {
    case VV_SLOT(C_Initialize):  // a removal lasts until an insert or C_Finalize
        // Keeps the token's presence and the pending events, which a fault may have set before.
        model.closeAll();
        model.initialized = true;
        break;
    case VV_SLOT(C_Finalize):
        if (mutexes.made != mutexes.destroyed)
            fail("C_Finalize left the application's mutex undestroyed");
        // Unlike closeAll(), this resets the slot as well: the token counts as present again and
        // unreported events are dropped.
        model = {};
        break;
    case VV_SLOT(C_OpenSession): {
        CK_SESSION_HANDLE h = 0;
        std::memcpy(&h, c.out, sizeof h);
        // Must run before add(), which takes the handle. With sessions 1 and 3 open the new one
        // has to be 2.
        if (h != model.lowestFree())
            fail("C_OpenSession opened session %lu, not the lowest free, %lu", static_cast<unsigned long>(h),
                 static_cast<unsigned long>(model.lowestFree()));
        // The flags asked for are kept as they came; checkSessions() later expects the session's
        // info to show exactly these.
        model.add(h, c.value);
        break;
    }
    case VV_SLOT(C_CloseSession):
        // Closing the last open session also ends the modelled login, so the next checkSessions()
        // expects the token to be logged out.
        model.remove(c.id);
        break;
    case VV_SLOT(C_CloseAllSessions):
        model.closeAll();
        break;
    case VV_SLOT(C_Login):
        model.user = true;
        break;
    case VV_SLOT(C_Logout):
        model.user = false;
        break;
    case VV_SLOT(C_DigestInit):
        // Starts the digest afresh but leaves nfound and found alone, so a search pending in the
        // same session must survive C_DigestInit.
        s->digest = true;
        s->mechanism = static_cast<std::uint32_t>(c.mech->mechanism);
        s->context = {};
        // Any mechanism but CKM_MD5 is modelled as SHA-1, so a further digest mechanism needs its
        // own branch here.
        if (s->mechanism == CKM_MD5)
            MD5Init(&s->context.md5);
        else
            SHA1Init(&s->context.sha1);
        break;
    case VV_SLOT(C_DigestUpdate):
        absorb(s->mechanism, s->context, c.data, c.dataLen);
        break;
    case VV_SLOT(C_Digest):
    case VV_SLOT(C_DigestFinal): {
        const CK_ULONG length = digestLength(s->mechanism);
        // Tested before the null check, so a call that only asks for the length is held to it as
        // well.
        if (*c.outLen != length)
            fail("%s gave a length of %lu for a digest of %lu bytes", c.name, static_cast<unsigned long>(*c.outLen),
                 static_cast<unsigned long>(length));
        // A length query hands out no digest and leaves the operation running; s->digest is
        // cleared only after the bytes have been compared.
        if (c.out == nullptr)
            break;
        unsigned char expected[20];
        // finish() takes the context by value, so the session's modelled context stays as it was.
        // The buffer's 20 bytes fit a SHA-1 digest, the longer of the two; MD5 fills 16.
        finish(s->mechanism, s->context, c.data, c.dataLen, expected);
        if (std::memcmp(c.out, expected, length) != 0)
            fail("%s handed out a digest that session %lu's own calls do not give", c.name,
                 static_cast<unsigned long>(c.id));
        s->digest = false;
        break;
    }
    case VV_SLOT(C_GetOperationState):
        // Without an output buffer there is no record to compare.
        if (c.out != nullptr) {
            OperationState handed;
            std::memcpy(&handed, c.out, sizeof handed);
            if (const char* what = differs(*s, handed))
                fail("C_GetOperationState handed out a state of session %lu that differs in %s",
                     static_cast<unsigned long>(c.id), what);
        }
        break;
    case VV_SLOT(C_SetOperationState): {
        // The restored record replaces the whole shadow, search results included. The copy takes a
        // full record from c.data, relying on CKR_OK to mean that this many bytes were handed in.
        OperationState restored;
        std::memcpy(&restored, c.data, sizeof restored);
        *s = shadowOf(restored);
        break;
    }
    case VV_SLOT(C_FindObjectsInit):
    {
        // What matches is the token's rule, the same in every session: taken
        // from this session's record.
        const OperationState& record = recordOf(c.id);
        // Starts at 1 to compare neighbours, so an empty or single result passes, and >= rejects
        // duplicates too. The order matters to the C_FindObjects case, which takes handles from
        // the end.
        for (std::uint32_t i = 1; i < record.nfound; ++i)
            if (record.found[i - 1] >= record.found[i])
                fail("C_FindObjectsInit recorded its results out of ascending order");
        s->nfound = std::min<std::uint32_t>(record.nfound, maxobjects);
        std::memcpy(s->found, record.found, sizeof s->found);
    }
        break;
    case VV_SLOT(C_FindObjects): {
        CK_OBJECT_HANDLE expected[maxobjects] = {};
        CK_ULONG n = 0;
        // Results leave from the end, and a hidden handle is used up without counting towards
        // c.value. With 1, 2 and 4 pending and two wanted, a logged-in user gets 4 and 2 and keeps
        // 1 pending; before login 4 is dropped, 2 is handed out, 1 is dropped and the search is
        // empty.
        while (n < c.value && s->nfound > 0) {
            const std::uint32_t h = s->found[--s->nfound];
            if (visible(h))
                expected[n++] = h;
        }
        if (*c.outLen != n || std::memcmp(c.out, expected, n * sizeof expected[0]) != 0)
            fail("C_FindObjects handed out %lu handles in session %lu, where its own search has %lu",
                 static_cast<unsigned long>(*c.outLen), static_cast<unsigned long>(c.id),
                 static_cast<unsigned long>(n));
        break;
    }
    case VV_SLOT(C_FindObjectsFinal):
        s->nfound = 0;
        break;
    default:
        break;
    }
}

}  // namespace

// Applies the fault to the model first, since a call that is let run works on the state the fault
// left. CKR_OK in `answer` means that nothing overrides the call, and advanceCall() then judges
// rv; any other value is compared with rv, and the call's own effects are not modelled. The driver
// must call this before observe(), which picks the sessions to read by the model.
bool advance(unsigned op, const Call& c, const Decision& d, bool guardPassed, CK_RV rv)
{
    CK_RV answer = CKR_OK;  // the answer that the fault or the slot gives instead of the call's own
    bool changed = false;
    bool shortened = false;
    if (d.decided) {
        switch (d.action) {
        case Action::rv:
            answer = d.code;
            break;
        case Action::sleep:
            break;
        case Action::shortbuffer:
            shortened = true;
            break;
        case Action::logout:
            // Read before the login is cleared: with nobody logged in the fault changes nothing,
            // and the driver then still holds a refused call to leaving everything unchanged.
            changed = model.user;
            model.user = false;
            break;
        case Action::remove:  // while the token is out, nothing changes and the call runs on
            // A removal while the token is out adds no event and sets no answer, so the call falls
            // through to the rule for an absent token below.
            if (model.present) {
                model.closeAll();
                model.present = false;
                ++model.events;
                changed = true;
                answer = CKR_DEVICE_REMOVED;
            }
            break;
        case Action::insert:  // while the token is in, nothing changes
            if (!model.present) {
                model.present = true;
                // Removal and insertion each add an event, so one of each leaves two for
                // C_WaitForSlotEvent to report, one per call.
                ++model.events;
                changed = true;
            }
            break;
        case Action::restart:
            // Sessions and login go, while the token's presence and pending events stay.
            model.closeAll();
            changed = true;
            answer = CKR_DEVICE_ERROR;
            break;
        }
    }
    // Once decided, of the calls that name the slot only its own description
    // answers while the token is out.
    if (answer == CKR_OK && guardPassed && c.guard == Guard::slot && !model.present && op != VV_SLOT(C_GetSlotInfo))
        answer = CKR_TOKEN_NOT_PRESENT;
    // A size negotiation cut short answers CKR_BUFFER_TOO_SMALL where it would
    // have succeeded; the call's other refusals come as they would.
    if (answer == CKR_OK && shortened && rv == CKR_OK)
        fail("%s answered CKR_OK although its fault cut it short", c.name);
    if (answer == CKR_OK) {
        advanceCall(op, c, rv);
        return changed;
    }
    if (rv != answer)
        fail("%s answered 0x%lX where %s gives 0x%lX", c.name, static_cast<unsigned long>(rv),
             d.decided ? "its fault" : "the token out of its slot", static_cast<unsigned long>(answer));
    return changed;
}

#undef VV_SLOT

// Goes from the library's state, counts, login and slot to each of the 64 handles. It needs the
// model already advanced by this call and `after` taken since then.
void checkSessions(const Call& c, const Observed& before, const Observed& after)
{
    // C_Finalize leaves the token's session flag as it was.
    if (after.initialized != model.initialized || (model.initialized && after.session != (model.count > 0)))
        fail("after %s: initialised %d with a session %d, where the calls made %d with %lu sessions", c.name,
             after.initialized, after.session, model.initialized, static_cast<unsigned long>(model.count));
    if (model.initialized && (after.tokenRv != CKR_OK || after.sessionCount != model.count))
        fail("after %s: the token counts %lu sessions, where %lu are open", c.name,
             static_cast<unsigned long>(after.sessionCount), static_cast<unsigned long>(model.count));
    if (model.initialized && (loggedIn() != Login::none) != model.user)
        fail("after %s: the token is %slogged in, where the calls %s", c.name, loggedIn() == Login::none ? "not " : "",
             model.user ? "logged in" : "did not log in or ended the login");
    if (tokenPresent() != model.present)
        fail("after %s: the token is %s its slot, where the calls left it %s", c.name,
             tokenPresent() ? "in" : "out of", model.present ? "in" : "out");
    // The login is shared, so one expected state serves every open session.
    const CK_STATE state = model.user ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    for (CK_SESSION_HANDLE h = 1; h <= maxsessions; ++h) {
        if (!model.isOpen(h)) {
            // Asks the token directly, because observe() reads only the sessions that the model
            // has open and would miss a stray one.
            if (findSession(h) != nullptr)
                fail("after %s: the token has session %lu open, which the calls did not open or closed", c.name,
                     static_cast<unsigned long>(h));
            continue;
        }
        const Observed::Session& now = after.sessions[h - 1];
        if (now.rv != CKR_OK || now.info.slotID != 0 || now.info.state != state ||
            now.info.flags != model.flags[h - 1] || now.info.ulDeviceError != 0)
            fail("after %s: session %lu answers 0x%lX with state %lu and flags 0x%lX, not state %lu and flags 0x%lX",
                 c.name, static_cast<unsigned long>(h), static_cast<unsigned long>(now.rv),
                 static_cast<unsigned long>(now.info.state), static_cast<unsigned long>(now.info.flags),
                 static_cast<unsigned long>(state), static_cast<unsigned long>(model.flags[h - 1]));
        checkRecord(now.record, c.name);
        if (const char* what = differs(model.op[h - 1], now.record))
            fail("after %s: session %lu differs from its own calls in %s", c.name, static_cast<unsigned long>(h),
                 what);
        // The named session may change, as differs() has just checked how. A session opened by
        // this very call has no earlier record, so before.sessions[h - 1].open keeps it out of the
        // comparison. For the others it is byte for byte, stricter than differs().
        const bool other = c.guard != Guard::session || c.id != h;
        if (other && before.sessions[h - 1].open &&
            std::memcmp(&before.sessions[h - 1].record, &now.record, sizeof now.record) != 0)
            fail("%s changed the operation record of session %lu, which it does not name", c.name,
                 static_cast<unsigned long>(h));
    }
}

}  // namespace harness
