// SPDX-License-Identifier: MIT
// The one session, and login, logout and the PINs.
#include "velmorvault/internal.hpp"

int session = 0;
CK_SESSION_INFO sessioninfo = {};

namespace {

// Nothing resets a counter but a successful login, so a lockout lasts as long
// as the process.
int userpintries = maxpintries;
int sopintries = maxpintries;

}  // namespace

void closeSession()
{
    session = 0;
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
    sessioninfo.state = flags & CKF_RW_SESSION;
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

int userTries()
{
    return userpintries;
}

int soTries()
{
    return sopintries;
}

// Login and the PINs come with their own change; until then they refuse.
CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG)
{
    return refuse("C_Login()", Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    return refuse("C_Logout()", Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR, CK_ULONG)
{
    return refuse("C_InitPIN()", Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG)
{
    return refuse("C_SetPIN()", Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}
