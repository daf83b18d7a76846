// SPDX-License-Identifier: MIT
// The descriptions of the library, the slot, the token and its mechanisms.
#include "velmorvault/internal.hpp"

// The descriptions come with their own change; until then they refuse.
CK_RV C_GetInfo(CK_INFO_PTR)
{
    return refuse("C_GetInfo()", Guard::library, 0, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR)
{
    return refuse("C_GetSlotList()", Guard::library, 0, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR)
{
    return refuse("C_GetSlotInfo()", Guard::slot, slotID, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR)
{
    return refuse("C_GetTokenInfo()", Guard::slot, slotID, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR)
{
    return refuse("C_GetMechanismList()", Guard::slot, slotID, CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR)
{
    return refuse("C_GetMechanismInfo()", Guard::slot, slotID, CKR_FUNCTION_NOT_SUPPORTED);
}
