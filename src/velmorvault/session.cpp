// SPDX-License-Identifier: MIT
// The one session, and login, logout and the PINs.
#include "velmorvault/internal.hpp"

#include <cstdlib>
#include <cstring>

int session = 0;
CK_SESSION_INFO sessioninfo = {};

namespace {

bool pinLenInRange(CK_ULONG len)
{
    return len >= minpinlen && len <= maxpinlen;
}

// Each PIN zero-filled to its buffer; all zero (matching nothing) until the
// settings are loaded, and for a setting that cannot be matched.
CK_UTF8CHAR userpin[maxpinlen] = {};
CK_UTF8CHAR sopin[maxpinlen] = {};
bool pinsloaded = false;

// Nothing resets a counter but a successful login, so a lockout lasts as long
// as the process.
int userpintries = maxpintries;
int sopintries = maxpintries;

void loadPin(CK_UTF8CHAR (&pin)[maxpinlen], const char* variable, const char* fallback)
{
    const char* value = std::getenv(variable);
    if (value == nullptr)
        value = fallback;
    // A setting that no caller's PIN could equal is not cut to fit: it stays
    // all zero and so fails closed.
    const std::size_t len = strnlen(value, maxpinlen + 1);
    if (!pinLenInRange(len))
        return;
    std::memcpy(pin, value, len);
}

// The stored PIN's length: up to and including its last non-zero byte.
CK_ULONG effectiveLength(const CK_UTF8CHAR (&pin)[maxpinlen])
{
    CK_ULONG n = maxpinlen;
    while (n > 0 && pin[n - 1] == 0)
        --n;
    return n;
}

// Looks at every byte whatever the first difference, so the time taken does
// not tell how much of a guess was right.
bool samePin(const CK_UTF8CHAR (&pin)[maxpinlen], const CK_UTF8CHAR* pPin, CK_ULONG n)
{
    unsigned diff = 0;
    for (CK_ULONG i = 0; i < n; ++i)
        diff |= static_cast<unsigned>(pin[i] ^ pPin[i]);
    return diff == 0;
}

// One login attempt against `pin`, whose counter is `tries`: CKR_OK when the
// offered PIN matches, after which the counter is full again.
CK_RV tryPin(const CK_UTF8CHAR (&pin)[maxpinlen], int& tries, const CK_UTF8CHAR* pPin, CK_ULONG ulPinLen)
{
    if (tries == 0)
        return CKR_PIN_LOCKED;
    // Refused whatever the length, so that a null PIN cannot probe the stored
    // length without spending a try.
    if (pPin == nullptr)
        return CKR_DATA_INVALID;
    // The try is spent before the comparison, so timing the comparison, or
    // cutting it short, gains nothing.
    --tries;
    const CK_ULONG n = effectiveLength(pin);
    if (ulPinLen != n || !samePin(pin, pPin, n))
        return CKR_PIN_INCORRECT;
    tries = maxpintries;
    return CKR_OK;
}

bool nobodyLoggedIn()
{
    return sessioninfo.state == CKS_RO_PUBLIC_SESSION || sessioninfo.state == CKS_RW_PUBLIC_SESSION;
}

}  // namespace

void closeSession()
{
    session = 0;
}

void stowSession(SessionRecord& into)
{
    into.flags = sessioninfo.flags;
    stowOperation(into.operation);
}

void resumeSession(const SessionRecord& from)
{
    session = 1;
    sessioninfo.flags = from.flags;
    resumeOperation(from.operation);
}

CK_STATE sessionState()
{
    return sessioninfo.state;
}

void keepLogin(CK_STATE state)
{
    sessioninfo.state = state;
}

bool userLoggedIn()
{
    return sessioninfo.state == CKS_RO_USER_FUNCTIONS || sessioninfo.state == CKS_RW_USER_FUNCTIONS;
}

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR phSession)
{
    if (const CK_RV rv = enter("C_OpenSession()", Guard::slot, slotID); rv != CKR_OK)
        return rv;
    if (session)
        return CKR_SESSION_EXISTS;
    if (!(flags & CKF_SERIAL_SESSION))
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (flags & CKF_RW_SESSION)
        return CKR_TOKEN_WRITE_PROTECTED;
    if (phSession == nullptr)
        return CKR_DATA_INVALID;
    session = 1;
    sessioninfo.flags = flags;
    sessioninfo.state = publicState(flags);
    resetOperations();
    *phSession = sessionhandle;
    return CKR_OK;
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    if (const CK_RV rv = enter("C_CloseSession()", Guard::session, hSession); rv != CKR_OK)
        return rv;
    closeSession();
    return CKR_OK;
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    if (const CK_RV rv = enter("C_CloseAllSessions()", Guard::slot, slotID); rv != CKR_OK)
        return rv;
    closeSession();
    return CKR_OK;
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    if (const CK_RV rv = enter("C_GetSessionInfo()", Guard::session, hSession); rv != CKR_OK)
        return rv;
    if (pInfo == nullptr)
        return CKR_DATA_INVALID;
    *pInfo = sessioninfo;
    return CKR_OK;
}

void loadPinSettings()
{
    if (pinsloaded)
        return;
    pinsloaded = true;
    loadPin(userpin, "VELMORVAULT_USER_PIN", "tumbleaf");
    loadPin(sopin, "VELMORVAULT_SO_PIN", "90817263");
}

int userTries()
{
    return userpintries;
}

int soTries()
{
    return sopintries;
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    if (const CK_RV rv = enter("C_Login()", Guard::session, hSession); rv != CKR_OK)
        return rv;
    if (!nobodyLoggedIn())
        return CKR_USER_ALREADY_LOGGED_IN;
    if (!pinLenInRange(ulPinLen))
        return CKR_PIN_LEN_RANGE;
    const bool rw = (sessioninfo.flags & CKF_RW_SESSION) != 0;
    switch (userType) {
    case CKU_USER:
        if (const CK_RV rv = tryPin(userpin, userpintries, pPin, ulPinLen); rv != CKR_OK)
            return rv;
        sessioninfo.state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
        return CKR_OK;
    case CKU_SO:
        if (!rw)
            return CKR_SESSION_READ_ONLY_EXISTS;
        if (const CK_RV rv = tryPin(sopin, sopintries, pPin, ulPinLen); rv != CKR_OK)
            return rv;
        sessioninfo.state = CKS_RW_SO_FUNCTIONS;
        return CKR_OK;
    default:
        return CKR_USER_TYPE_INVALID;
    }
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    if (const CK_RV rv = enter("C_Logout()", Guard::session, hSession); rv != CKR_OK)
        return rv;
    if (nobodyLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;
    sessioninfo.state = publicState(sessioninfo.flags);
    return CKR_OK;
}

// The token's PINs never change: both functions test their lengths, never
// read a PIN byte, and refuse.
CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR, CK_ULONG ulPinLen)
{
    if (const CK_RV rv = enter("C_InitPIN()", Guard::session, hSession); rv != CKR_OK)
        return rv;
    if (sessioninfo.state != CKS_RW_SO_FUNCTIONS)
        return CKR_USER_NOT_LOGGED_IN;
    if (!pinLenInRange(ulPinLen))
        return CKR_PIN_LEN_RANGE;
    return CKR_TOKEN_WRITE_PROTECTED;
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR, CK_ULONG ulNewLen)
{
    if (const CK_RV rv = enter("C_SetPIN()", Guard::session, hSession); rv != CKR_OK)
        return rv;
    if (sessioninfo.state != CKS_RW_SO_FUNCTIONS && sessioninfo.state != CKS_RW_USER_FUNCTIONS)
        return CKR_SESSION_READ_ONLY;
    if (!pinLenInRange(ulOldLen) || !pinLenInRange(ulNewLen))
        return CKR_PIN_LEN_RANGE;
    return CKR_TOKEN_WRITE_PROTECTED;
}
