// SPDX-License-Identifier: MIT
// The four fixed objects, attribute access and object search.
#include "velmorvault/internal.hpp"

// The objects come with their own change; until then every call refuses.
CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
{
    return refuse("C_CreateObject()", Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
{
    return refuse("C_CopyObject()", Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE)
{
    return refuse("C_DestroyObject()", Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE, CK_ULONG_PTR)
{
    return refuse("C_GetObjectSize()", Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG)
{
    return refuse("C_GetAttributeValue()", Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG)
{
    return refuse("C_SetAttributeValue()", Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR, CK_ULONG)
{
    return refuse("C_FindObjectsInit()", Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR)
{
    return refuse("C_FindObjects()", Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    return refuse("C_FindObjectsFinal()", Guard::session, hSession, CKR_FUNCTION_NOT_SUPPORTED);
}
