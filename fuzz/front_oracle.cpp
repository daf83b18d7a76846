// SPDX-License-Identifier: MIT
#include "front_oracle.hpp"

#include "callbacks.hpp"
#include "front_model.hpp"
#include "report.hpp"

#include <algorithm>
#include <cstring>

using namespace token;

namespace harness {

// Replays each answered call on the model and holds the front to the result. advance first checks
// the answers that the model alone decides, then, on CKR_OK, checks the outputs that dispatch left
// in the Call and moves the model on. checkSessions compares what was observed after the call with
// that model, for the token and for each open session. The digest and search cases work on the
// model entry of the session that the call names.
void advance(unsigned op, const Call& c, CK_RV rv)
{
    const bool named = c.guard == Guard::session && model.isOpen(c.id);
    Shadow* s = named ? &model.op[c.id - 1] : nullptr;
    switch (op) {
#define VV_SLOT(fn) slotOf(offsetof(CK_FUNCTION_LIST, fn))
    case VV_SLOT(C_DigestUpdate):
    case VV_SLOT(C_Digest):
    case VV_SLOT(C_DigestFinal):
    case VV_SLOT(C_GetOperationState):
        // This fails both ways: an active digest must not get CKR_OPERATION_NOT_INITIALIZED, and
        // without one no other answer will do, not even one about bad arguments.
        if (named && (rv == CKR_OPERATION_NOT_INITIALIZED) == s->digest)
            fail("%s answered 0x%lX for session %lu, whose own calls %s a digest", c.name,
                 static_cast<unsigned long>(rv), static_cast<unsigned long>(c.id), s->digest ? "began" : "never began");
        break;
    case VV_SLOT(C_OpenSession):
        // For slot 0, CKR_SESSION_COUNT must come exactly when the table is full: with 64 sessions
        // open it is required, with 63 it is wrong.
        if (model.initialized && c.id == 0 && (rv == CKR_SESSION_COUNT) != (model.count == maxsessions))
            fail("C_OpenSession answered 0x%lX with %lu sessions open", static_cast<unsigned long>(rv),
                 static_cast<unsigned long>(model.count));
        break;
    default:
        break;
    }
    // A refused call leaves the model as it was, so checkSessions then expects unchanged sessions.
    if (rv != CKR_OK)
        return;
    switch (op) {
    case VV_SLOT(C_Initialize):
        model = {};
        model.initialized = true;
        break;
    case VV_SLOT(C_Finalize):
        if (mutexes.made != mutexes.destroyed)
            fail("C_Finalize left the application's mutex undestroyed");
        model = {};
        break;
    case VV_SLOT(C_OpenSession): {
        CK_SESSION_HANDLE h = 0;
        std::memcpy(&h, c.out, sizeof h);
        // The comparison has to come before add, which takes the handle and so changes what
        // lowestFree returns.
        if (h != model.lowestFree())
            fail("C_OpenSession opened session %lu, not the lowest free, %lu", static_cast<unsigned long>(h),
                 static_cast<unsigned long>(model.lowestFree()));
        model.add(h, c.value);
        break;
    }
    case VV_SLOT(C_CloseSession):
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
        s->digest = true;
        s->mechanism = static_cast<std::uint32_t>(c.mech->mechanism);
        s->context = {};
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
        if (*c.outLen != length)
            fail("%s gave a length of %lu for a digest of %lu bytes", c.name, static_cast<unsigned long>(*c.outLen),
                 static_cast<unsigned long>(length));
        // A length query ends here, before the digest is marked as over, so the session can still
        // ask for the digest itself.
        if (c.out == nullptr)
            break;
        unsigned char expected[20];
        finish(s->mechanism, s->context, c.data, c.dataLen, expected);
        if (std::memcmp(c.out, expected, length) != 0)
            fail("%s handed out a digest that session %lu's own calls do not give", c.name,
                 static_cast<unsigned long>(c.id));
        s->digest = false;
        break;
    }
    case VV_SLOT(C_GetOperationState):
        if (c.out != nullptr) {
            // The bytes are copied into a local record because the buffer need not be aligned for
            // an OperationState.
            OperationState handed;
            std::memcpy(&handed, c.out, sizeof handed);
            if (const char* what = differs(*s, handed))
                fail("C_GetOperationState handed out a state of session %lu that differs in %s",
                     static_cast<unsigned long>(c.id), what);
        }
        break;
    case VV_SLOT(C_SetOperationState): {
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
        // Equal neighbours fail too, so a handle recorded twice is caught: 2, 3, 3 stops at the
        // last pair.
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
        // Results leave from the end: of 2, 3, 5 with a limit of 2, a logged-in user gets 5 and 3,
        // and 2 stays pending. Before login 5 is dropped without counting towards the limit, so
        // the call gives 3 and 2.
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
#undef VV_SLOT
    default:
        break;
    }
}

// Needs a model that has already taken in this call through advance; otherwise a successful
// C_OpenSession would show one session more than the model counts.
void checkSessions(const Call& c, const Observed& before, const Observed& after)
{
    // C_Finalize leaves the token's session flag as it was.
    if (after.initialized != model.initialized || (model.initialized && after.session != (model.count > 0)))
        fail("after %s: initialised %d with a session %d, where the calls made %d with %lu sessions", c.name,
             after.initialized, after.session, model.initialized, static_cast<unsigned long>(model.count));
    if (model.initialized && (after.tokenRv != CKR_OK || after.sessionCount != model.count))
        fail("after %s: the token counts %lu sessions, where %lu are open", c.name,
             static_cast<unsigned long>(after.sessionCount), static_cast<unsigned long>(model.count));
    // The login is shared, so one state is expected of every open session, whichever of them
    // logged in.
    const CK_STATE state = model.user ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    for (CK_SESSION_HANDLE h = 1; h <= maxsessions; ++h) {
        if (!model.isOpen(h))
            continue;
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
        const bool other = c.guard != Guard::session || c.id != h;
        // A session that this call opened has no earlier record to compare. For the others the
        // test is byte for byte, stricter than differs, since a call that does not name a session
        // has no reason to touch its record.
        if (other && before.sessions[h - 1].open &&
            std::memcmp(&before.sessions[h - 1].record, &now.record, sizeof now.record) != 0)
            fail("%s changed the operation record of session %lu, which it does not name", c.name,
                 static_cast<unsigned long>(h));
    }
}

}  // namespace harness
