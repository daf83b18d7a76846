// SPDX-License-Identifier: MIT
// What every entry point does first: the trace, then the entry guard of its class.
#include "velmorvault/internal.hpp"
#include "velmorvault/platform.hpp"

#include <cstdlib>
#include <cstring>

namespace {

// A path in VELMORVAULT_TRACE that could not be opened has been reported.
std::atomic<bool> reported{false};

void debug(const char* text)
{
#ifdef VELMORVAULT_INNER
    (void)text;  // the front writes the line itself, before it takes its lock
#else
    if (traceWanted())
        traceLine(text);
#endif
}

}  // namespace

bool traceWanted()
{
    return std::getenv("DEBUG") != nullptr;
}

void traceLine(const char* text)
{
    const char* to = std::getenv("VELMORVAULT_TRACE");
    if (to != nullptr && std::strcmp(to, "off") == 0)
        return;
    char line[64];
    (void)formatText(line, sizeof line, "VelmorVault: %s\n", text);
    const std::size_t size = std::strlen(line);
    if (to == nullptr || *to == '\0') {
        writeStream(1, line, size);
    } else if (std::strcmp(to, "stderr") == 0) {
        writeStream(2, line, size);
    } else if (!appendToFile(to, line, size) && !reported.exchange(true)) {
        char report[320];
        (void)formatText(report, sizeof report,
                         "VelmorVault: VELMORVAULT_TRACE: cannot open %.240s to append the trace to; its lines are "
                         "dropped\n",
                         to);
        writeStream(2, report, std::strlen(report));
    }
}

CK_RV enter(const char* name, Guard g, CK_ULONG id)
{
    debug(name);
    switch (g) {
    case Guard::none:
        return CKR_OK;
    case Guard::inverted:
        return initialized ? CKR_CRYPTOKI_ALREADY_INITIALIZED : CKR_OK;
    case Guard::library:
        return initialized ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
    case Guard::slot:
        if (!initialized)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        return id == slotid ? CKR_OK : CKR_SLOT_ID_INVALID;
    case Guard::session:
        if (!initialized)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        // The open test comes first: a wrong handle with no session is "closed".
        if (!session)
            return CKR_SESSION_CLOSED;
        return id == sessionhandle ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
    }
    return CKR_GENERAL_ERROR;  // not reached: the switch covers every class
}

CK_RV enterOperation(const char* name, CK_SESSION_HANDLE hSession, CK_FLAGS bits)
{
    const CK_RV rv = enter(name, Guard::session, hSession);
    if (rv != CKR_OK)
        return rv;
    return (opstate.flags & bits) == bits ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
}

CK_RV refuse(const char* name, Guard g, CK_ULONG id, CK_RV answer)
{
    const CK_RV rv = enter(name, g, id);
    return rv != CKR_OK ? rv : answer;
}
