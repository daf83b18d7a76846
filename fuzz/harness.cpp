// SPDX-License-Identifier: MIT
// libFuzzer harness: each input is a program of calls through the function
// list, with arguments drawn from the input, and an oracle checked after every
// call. The module's sources are linked in statically and instrumented, so the
// oracle reads the sessions' records and the login directly.
//
// Input: one header byte (bits 0-1: the state the program starts in, bit 2:
// DEBUG set, bits 3-5: more sessions on the front, bit 6: a fault schedule
// from the next three bytes, on the front seven, with DEBUG set; see
// setSchedule()), then calls, each one byte (the function list slot, mod 68)
// followed by its arguments; see the readers in arguments.cpp. A program
// ends with its input or after `maxcalls` calls; an exhausted input reads as
// zero bytes.
//
// The oracle, after every call:
//   - no sanitizer report and no touch outside the buffers handed in: every
//     buffer ends where a PROT_NONE page begins, and what lies before it on
//     its pages is poisoned for AddressSanitizer;
//   - buffers the module only reads are unchanged; outputs are written only up
//     to the length the module reports, and not at all by a refusal (except
//     the needed length on CKR_BUFFER_TOO_SMALL and the records of
//     C_GetAttributeValue's three attribute codes);
//   - a refusal leaves what a caller can observe unchanged: the session
//     record, the token's flags and counts, the operation state record
//     (digest and pending search results); CKR_PIN_INCORRECT may change only
//     the PIN flags. Queries leave it unchanged even when they succeed;
//   - the entry guard answers first and in its order; a handle outside 1 to 4
//     is refused by every object function;
//   - the record's invariants hold: only CKF_DIGEST can be set, nfound is at
//     most 4, pending handles are 1 to 4.
//
//   - with DEBUG set, each call prints exactly its one trace line, and nothing
//     is printed without it.
//
// Built with VELMORVAULT_FUZZ_FRONT=1, the harness drives the front instead
// (the front's sources with the token's inside), and its programs interleave
// up to 64 sessions: a session handle argument names one of the open sessions
// or a handle that is not open. A model of each session alone (its flags, its
// digest as the primitives advance it, its pending search results) and of the
// one login is kept beside the front; after every call, each open session's
// record must be what its model predicts, a call must leave every session but
// the one it names exactly as it was, every digest handed out must be its
// model's, and the application's mutex must be free again. C_Initialize takes
// the application's mutex functions there, which the module never calls.
//
// With a fault schedule, the trace's fault line of each decided call says
// which call it was and what it did: the call must have passed its guard and
// answered its rv code; the module's schedules have only those. The front's
// also remove and insert the token, restart it, end the login and cut size
// negotiations short, and its model does what each does (every session
// closed, the login gone, the slot and its events) before the call runs on
// or answers as the action says; the token's sessions, login, counts and
// presence must then be the model's. The observer reads them from the token
// then, since its calls through the API would be counted and decided too.
//
// State lasts the process, so every input starts with a reset through the
// API (see reset()). The one thing the API cannot undo is a locked user PIN;
// a call that could lock it runs, with the rest of its program, in a forked
// child, so the PIN of the fuzzing process never locks and every input
// replays the same way on its own.
//
// This file is the driver: it runs each input's program and the oracle after
// every call. The parts: the library driven (library.hpp), the report of a
// failed check (report), the input (input.hpp) and the arena of buffers
// (arena), the application's callbacks (callbacks), a call's arguments
// (arguments) and the calls (calls), the oracle (oracle), the front's model
// (front_model) and its checks after a call (front_oracle), the state between
// inputs (reset), and the trace with the fault schedule (trace).
#include "arena.hpp"
#include "arguments.hpp"
#include "callbacks.hpp"
#include "calls.hpp"
#include "front_oracle.hpp"
#include "input.hpp"
#include "library.hpp"
#include "oracle.hpp"
#include "report.hpp"
#include "reset.hpp"
#include "trace.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

using namespace harness;

namespace {

constexpr int maxcalls = 64;

bool tracing = false;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    unsetenv("VELMORVAULT_USER_PIN");
    unsetenv("VELMORVAULT_SO_PIN");
    unsetenv("DEBUG");
    tracing = std::getenv("VV_FUZZ_TRACE") != nullptr;
    // The trace goes to stdout: a file, which keeps the fuzzer's own output readable.
    std::FILE* trace = std::tmpfile();
    if (trace == nullptr || dup2(fileno(trace), STDOUT_FILENO) < 0)
        fail("cannot send stdout to a file");
    if (C_GetFunctionList(&f) != CKR_OK || f == nullptr)
        fail("no function list");
    arena.map();
    arena.reserve();
    history.reserve(maxcalls);
    lastsaved.reserve(sizeof(token::OperationState));
    makeDictionary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    history.clear();
    unsetenv("VELMORVAULT_FAULTS");
    reset();
    checkInvariants("the reset");
    emptyTrace();
    Input in(data, size);
    const std::uint8_t header = in.byte();
    // With a schedule the trace is on: its fault lines say which calls it
    // decided. The front's schedules also take the token out, put it back,
    // restart it and end the login, which its model follows.
    const bool scheduled = (header & 64) != 0;
    scheduledProgram = scheduled;
    const bool debug = (header & 4) != 0 || scheduled;
    if (scheduled)
        setSchedule(in, front);
    if (debug)
        setenv("DEBUG", "", 1);
    start(header & 3, (header >> 3) & 7, debug);
    checkInvariants("the start");
    Observed before = observe();  // each call's "after" is the next one's "before"
    for (int n = 0; n < maxcalls && !in.done(); ++n) {
        const unsigned op = in.byte() % nfunctions;
        if (op == slotOf(offsetof(CK_FUNCTION_LIST, C_Login))) {
            const bool wasChild = child;
            if (isolateLockout())
                break;
            if (child != wasChild && front)
                before = observe();
        }
        arena.clear();
        Call c{in};
        const std::size_t mark = traceMark();
        const CK_RV rv = dispatch(op, c);
        history.push_back({c.name, rv});
        if (tracing)
            std::fprintf(stderr, "%s -> 0x%lX\n", c.name, static_cast<unsigned long>(rv));
        const Decision d = checkTrace(c.name, mark, debug);
        if (mutexes.held != 0)
            fail("%s returned holding %d of the application's mutexes", c.name, mutexes.held);
        checkBuffers(c, rv, op == slotOf(offsetof(CK_FUNCTION_LIST, C_GetAttributeValue)));
        // The schedule decides once the guard has passed: its answer takes the
        // place of what the call would have answered after its guard.
        const CK_RV guard = expectedGuard(c, before);
        if (!d.decided)
            checkGuard(c, before, rv);
        else if (guard != CKR_OK)
            fail("%s was decided although its guard answers 0x%lX", c.name, static_cast<unsigned long>(guard));
        bool changed = false;  // by the fault, beside the call
        if (front)
            changed = advance(op, c, d, guard == CKR_OK, rv);
        else if (d.decided && (d.action != Action::rv || rv != d.code))
            fail("%s was decided by the schedule and answered 0x%lX, not its fault's 0x%lX", c.name,
                 static_cast<unsigned long>(rv), static_cast<unsigned long>(d.code));
        const Observed after = observe();
        if ((rv != CKR_OK || c.pure) && !changed) {
            const CK_FLAGS mask = rv == CKR_PIN_INCORRECT ? ~pinflags : ~0UL;
            if (const char* what = difference(before, after, mask))
                fail("%s answered 0x%lX and changed %s", c.name, static_cast<unsigned long>(rv), what);
        }
        if (front)
            checkSessions(c, before, after);
        checkInvariants(c.name);
        before = after;
    }
    unsetenv("DEBUG");
    unsetenv("VELMORVAULT_FAULTS");
    if (child)
        _exit(0);
    return 0;
}
