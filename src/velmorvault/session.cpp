// SPDX-License-Identifier: MIT
// Sessions, and login, logout and the PINs.
#include "velmorvault/internal.hpp"

#include <cstdlib>
#include <cstring>

using namespace token;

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
std::atomic<int> userpintries{maxpintries};
std::atomic<int> sopintries{maxpintries};

void loadPin(CK_UTF8CHAR (&pin)[maxpinlen], Setting variable, const char* fallback)
{
    const char* value = setting(variable);
    if (value == nullptr)
        value = fallback;
    // A setting that no caller's PIN could equal is not cut to fit: it stays
    // all zero and so fails closed.
    const CK_ULONG len = static_cast<CK_ULONG>(strnlen(value, maxpinlen + 1));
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
CK_RV tryPin(const CK_UTF8CHAR (&pin)[maxpinlen], std::atomic<int>& tries, const CK_UTF8CHAR* pPin,
             CK_ULONG ulPinLen)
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

}  // namespace

CK_STATE token::sessionState(const Session& s)
{
    const bool rw = (s.flags & CKF_RW_SESSION) != 0;
    switch (loggedIn()) {
    case Login::none:
        return publicState(s.flags);
    case Login::user:
        return rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    case Login::so:
        return CKS_RW_SO_FUNCTIONS;
    }
    return publicState(s.flags);  // not reached: the switch covers every login
}

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR phSession)
{
    if (const CK_RV rv = enter(Site::C_OpenSession, Guard::slot, slotID); rv != CKR_OK)
        return rv;
    if (const CK_RV rv = roomForSession(); rv != CKR_OK)
        return rv;
    if (!(flags & CKF_SERIAL_SESSION))
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    // Read/write sessions only on request: the token is write-protected, and
    // stays so in them.
    if ((flags & CKF_RW_SESSION) && !rwSessionsAccepted())
        return CKR_TOKEN_WRITE_PROTECTED;
    if (!(flags & CKF_RW_SESSION) && soLoggedIn())
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    if (phSession == nullptr)
        return CKR_DATA_INVALID;
    resetOperations(addSession(*phSession, flags));
    return CKR_OK;
}

// Closing the last session ends the login.
CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    if (const CK_RV rv = enter(Site::C_CloseSession, Guard::session, hSession); rv != CKR_OK)
        return rv;
    removeSession(hSession);
    if (!anySession())
        logout();
    return CKR_OK;
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    if (const CK_RV rv = enter(Site::C_CloseAllSessions, Guard::slot, slotID); rv != CKR_OK)
        return rv;
    removeSessions();
    logout();
    return CKR_OK;
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    Session* s = nullptr;
    if (const CK_RV rv = enter(Site::C_GetSessionInfo, Guard::session, hSession, &s); rv != CKR_OK)
        return rv;
    if (pInfo == nullptr)
        return CKR_DATA_INVALID;
    *pInfo = {slotid, sessionState(*s), s->flags, 0};
    return CKR_OK;
}

void token::loadPinSettings()
{
    if (pinsloaded)
        return;
    pinsloaded = true;
    loadPin(userpin, Setting::userpin, "tumbleaf");
    loadPin(sopin, Setting::sopin, "90817263");
}

int token::userTries()
{
    return userpintries;
}

int token::soTries()
{
    return sopintries;
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    if (const CK_RV rv = enter(Site::C_Login, Guard::session, hSession); rv != CKR_OK)
        return rv;
    if (loggedIn() != Login::none)
        return CKR_USER_ALREADY_LOGGED_IN;
    if (!pinLenInRange(ulPinLen))
        return CKR_PIN_LEN_RANGE;
    switch (userType) {
    case CKU_USER:
        if (const CK_RV rv = tryPin(userpin, userpintries, pPin, ulPinLen); rv != CKR_OK)
            return rv;
        logIn(Login::user);
        return CKR_OK;
    case CKU_SO:
        // The SO works in read/write sessions only, so no read-only one may be open.
        if (sessionCount() != rwSessionCount())
            return CKR_SESSION_READ_ONLY_EXISTS;
        if (const CK_RV rv = tryPin(sopin, sopintries, pPin, ulPinLen); rv != CKR_OK)
            return rv;
        logIn(Login::so);
        return CKR_OK;
    default:
        return CKR_USER_TYPE_INVALID;
    }
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    if (const CK_RV rv = enter(Site::C_Logout, Guard::session, hSession); rv != CKR_OK)
        return rv;
    if (loggedIn() == Login::none)
        return CKR_USER_NOT_LOGGED_IN;
    logout();
    return CKR_OK;
}

// The token's PINs never change: both functions test their lengths, never
// read a PIN byte, and refuse.
CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR, CK_ULONG ulPinLen)
{
    Session* s = nullptr;
    if (const CK_RV rv = enter(Site::C_InitPIN, Guard::session, hSession, &s); rv != CKR_OK)
        return rv;
    if (sessionState(*s) != CKS_RW_SO_FUNCTIONS)
        return CKR_USER_NOT_LOGGED_IN;
    if (!pinLenInRange(ulPinLen))
        return CKR_PIN_LEN_RANGE;
    return CKR_TOKEN_WRITE_PROTECTED;
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR, CK_ULONG ulNewLen)
{
    Session* s = nullptr;
    if (const CK_RV rv = enter(Site::C_SetPIN, Guard::session, hSession, &s); rv != CKR_OK)
        return rv;
    const CK_STATE state = sessionState(*s);
    if (state != CKS_RW_SO_FUNCTIONS && state != CKS_RW_USER_FUNCTIONS)
        return CKR_SESSION_READ_ONLY;
    if (!pinLenInRange(ulOldLen) || !pinLenInRange(ulNewLen))
        return CKR_PIN_LEN_RANGE;
    return CKR_TOKEN_WRITE_PROTECTED;
}
