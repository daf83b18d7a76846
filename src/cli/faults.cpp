// SPDX-License-Identifier: MIT
// The faults a chosen call is tried with. By default those consistent with
// "nothing was done": the call answers an error and changes nothing, the
// token goes away, or restarts; `short` where the call negotiates a size.
// `--faults listed` adds every other code the function may answer.
#include "cli/sweep.hpp"

#include "velmorvault/schedule.hpp"

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

namespace cli {

namespace {

// The return codes each function may answer besides success, so that
// `--faults listed` tries what a client must expect of any token. Codes most
// functions share are groups; each row adds its own.
struct Code {
    CK_RV value;
    std::string_view name;
};
#define VELMORVAULT_LISTED(code) Code{code, #code}

enum Group : unsigned { core = 1, device = 2, session = 4 };

constexpr Code coreCodes[] = {VELMORVAULT_LISTED(CKR_CRYPTOKI_NOT_INITIALIZED), VELMORVAULT_LISTED(CKR_FUNCTION_FAILED),
                              VELMORVAULT_LISTED(CKR_GENERAL_ERROR), VELMORVAULT_LISTED(CKR_HOST_MEMORY)};
constexpr Code deviceCodes[] = {VELMORVAULT_LISTED(CKR_DEVICE_ERROR), VELMORVAULT_LISTED(CKR_DEVICE_MEMORY),
                                VELMORVAULT_LISTED(CKR_DEVICE_REMOVED)};
constexpr Code sessionCodes[] = {VELMORVAULT_LISTED(CKR_SESSION_CLOSED), VELMORVAULT_LISTED(CKR_SESSION_HANDLE_INVALID)};

constexpr std::size_t mostOwn = 20;
struct Listed {
    std::string_view function;
    unsigned groups;
    std::array<Code, mostOwn> own;  // the row's own codes; the rest empty
};

#define L VELMORVAULT_LISTED
constexpr unsigned all = core | device | session;
// C_Initialize, C_Finalize and C_GetFunctionList are no call sites: no rows.
constexpr Listed listed[] = {
    {"C_GetInfo", core, {L(CKR_ARGUMENTS_BAD)}},
    {"C_GetSlotList", core, {L(CKR_ARGUMENTS_BAD), L(CKR_BUFFER_TOO_SMALL)}},
    {"C_GetSlotInfo", core | device, {L(CKR_ARGUMENTS_BAD), L(CKR_SLOT_ID_INVALID)}},
    {"C_GetTokenInfo", core | device,
     {L(CKR_ARGUMENTS_BAD), L(CKR_SLOT_ID_INVALID), L(CKR_TOKEN_NOT_PRESENT), L(CKR_TOKEN_NOT_RECOGNIZED)}},
    {"C_WaitForSlotEvent", core, {L(CKR_ARGUMENTS_BAD), L(CKR_NO_EVENT)}},
    {"C_GetMechanismList", core | device,
     {L(CKR_ARGUMENTS_BAD), L(CKR_BUFFER_TOO_SMALL), L(CKR_SLOT_ID_INVALID), L(CKR_TOKEN_NOT_PRESENT),
      L(CKR_TOKEN_NOT_RECOGNIZED)}},
    {"C_GetMechanismInfo", core | device,
     {L(CKR_ARGUMENTS_BAD), L(CKR_MECHANISM_INVALID), L(CKR_SLOT_ID_INVALID), L(CKR_TOKEN_NOT_PRESENT),
      L(CKR_TOKEN_NOT_RECOGNIZED)}},
    {"C_InitToken", core | device,
     {L(CKR_ARGUMENTS_BAD), L(CKR_FUNCTION_CANCELED), L(CKR_PIN_INCORRECT), L(CKR_PIN_LOCKED), L(CKR_SESSION_EXISTS),
      L(CKR_SLOT_ID_INVALID), L(CKR_TOKEN_NOT_PRESENT), L(CKR_TOKEN_NOT_RECOGNIZED), L(CKR_TOKEN_WRITE_PROTECTED)}},
    {"C_InitPIN", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_FUNCTION_CANCELED), L(CKR_PIN_INVALID), L(CKR_PIN_LEN_RANGE),
      L(CKR_SESSION_READ_ONLY), L(CKR_TOKEN_WRITE_PROTECTED), L(CKR_USER_NOT_LOGGED_IN)}},
    {"C_SetPIN", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_FUNCTION_CANCELED), L(CKR_PIN_INCORRECT), L(CKR_PIN_INVALID), L(CKR_PIN_LEN_RANGE),
      L(CKR_PIN_LOCKED), L(CKR_SESSION_READ_ONLY), L(CKR_TOKEN_WRITE_PROTECTED)}},
    {"C_OpenSession", core | device,
     {L(CKR_ARGUMENTS_BAD), L(CKR_SESSION_COUNT), L(CKR_SESSION_PARALLEL_NOT_SUPPORTED),
      L(CKR_SESSION_READ_WRITE_SO_EXISTS), L(CKR_SLOT_ID_INVALID), L(CKR_TOKEN_NOT_PRESENT),
      L(CKR_TOKEN_NOT_RECOGNIZED), L(CKR_TOKEN_WRITE_PROTECTED)}},
    {"C_CloseSession", all, {}},
    {"C_CloseAllSessions", core | device, {L(CKR_SLOT_ID_INVALID), L(CKR_TOKEN_NOT_PRESENT)}},
    {"C_GetSessionInfo", all, {L(CKR_ARGUMENTS_BAD)}},
    {"C_GetOperationState", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_BUFFER_TOO_SMALL), L(CKR_OPERATION_NOT_INITIALIZED), L(CKR_STATE_UNSAVEABLE)}},
    {"C_SetOperationState", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_KEY_CHANGED), L(CKR_KEY_NEEDED), L(CKR_KEY_NOT_NEEDED),
      L(CKR_SAVED_STATE_INVALID)}},
    {"C_Login", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_FUNCTION_CANCELED), L(CKR_PIN_INCORRECT), L(CKR_PIN_LOCKED),
      L(CKR_SESSION_READ_ONLY_EXISTS), L(CKR_USER_ALREADY_LOGGED_IN), L(CKR_USER_ANOTHER_ALREADY_LOGGED_IN),
      L(CKR_USER_PIN_NOT_INITIALIZED), L(CKR_USER_TOO_MANY_TYPES), L(CKR_USER_TYPE_INVALID)}},
    {"C_Logout", all, {L(CKR_USER_NOT_LOGGED_IN)}},
    {"C_CreateObject", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_ATTRIBUTE_READ_ONLY), L(CKR_ATTRIBUTE_TYPE_INVALID),
      L(CKR_ATTRIBUTE_VALUE_INVALID), L(CKR_SESSION_READ_ONLY), L(CKR_TEMPLATE_INCOMPLETE),
      L(CKR_TEMPLATE_INCONSISTENT), L(CKR_TOKEN_WRITE_PROTECTED), L(CKR_USER_NOT_LOGGED_IN)}},
    {"C_CopyObject", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_ATTRIBUTE_READ_ONLY), L(CKR_ATTRIBUTE_TYPE_INVALID),
      L(CKR_ATTRIBUTE_VALUE_INVALID), L(CKR_OBJECT_HANDLE_INVALID), L(CKR_SESSION_READ_ONLY),
      L(CKR_TEMPLATE_INCONSISTENT), L(CKR_TOKEN_WRITE_PROTECTED), L(CKR_USER_NOT_LOGGED_IN)}},
    {"C_DestroyObject", all,
     {L(CKR_OBJECT_HANDLE_INVALID), L(CKR_SESSION_READ_ONLY), L(CKR_TOKEN_WRITE_PROTECTED)}},
    {"C_GetObjectSize", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_INFORMATION_SENSITIVE), L(CKR_OBJECT_HANDLE_INVALID)}},
    {"C_GetAttributeValue", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_ATTRIBUTE_SENSITIVE), L(CKR_ATTRIBUTE_TYPE_INVALID), L(CKR_BUFFER_TOO_SMALL),
      L(CKR_OBJECT_HANDLE_INVALID)}},
    {"C_SetAttributeValue", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_ATTRIBUTE_READ_ONLY), L(CKR_ATTRIBUTE_TYPE_INVALID),
      L(CKR_ATTRIBUTE_VALUE_INVALID), L(CKR_OBJECT_HANDLE_INVALID), L(CKR_SESSION_READ_ONLY),
      L(CKR_TEMPLATE_INCONSISTENT), L(CKR_TOKEN_WRITE_PROTECTED)}},
    {"C_FindObjectsInit", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_ATTRIBUTE_TYPE_INVALID), L(CKR_ATTRIBUTE_VALUE_INVALID), L(CKR_OPERATION_ACTIVE)}},
    {"C_FindObjects", all, {L(CKR_ARGUMENTS_BAD), L(CKR_OPERATION_NOT_INITIALIZED)}},
    {"C_FindObjectsFinal", all, {L(CKR_OPERATION_NOT_INITIALIZED)}},
#define VELMORVAULT_INIT_CODES                                                                                        \
    L(CKR_FUNCTION_CANCELED), L(CKR_KEY_FUNCTION_NOT_PERMITTED), L(CKR_KEY_HANDLE_INVALID), L(CKR_KEY_SIZE_RANGE),    \
        L(CKR_KEY_TYPE_INCONSISTENT), L(CKR_MECHANISM_INVALID), L(CKR_MECHANISM_PARAM_INVALID),                       \
        L(CKR_OPERATION_ACTIVE), L(CKR_USER_NOT_LOGGED_IN)
    {"C_EncryptInit", all, {VELMORVAULT_INIT_CODES}},
    {"C_Encrypt", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_BUFFER_TOO_SMALL), L(CKR_DATA_INVALID), L(CKR_DATA_LEN_RANGE),
      L(CKR_FUNCTION_CANCELED), L(CKR_OPERATION_NOT_INITIALIZED)}},
    {"C_EncryptUpdate", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_BUFFER_TOO_SMALL), L(CKR_DATA_LEN_RANGE), L(CKR_FUNCTION_CANCELED),
      L(CKR_OPERATION_NOT_INITIALIZED)}},
    {"C_EncryptFinal", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_BUFFER_TOO_SMALL), L(CKR_DATA_LEN_RANGE), L(CKR_FUNCTION_CANCELED),
      L(CKR_OPERATION_NOT_INITIALIZED)}},
    {"C_DecryptInit", all, {VELMORVAULT_INIT_CODES}},
#define VELMORVAULT_DECRYPT_CODES                                                                                     \
    L(CKR_ARGUMENTS_BAD), L(CKR_BUFFER_TOO_SMALL), L(CKR_ENCRYPTED_DATA_INVALID), L(CKR_ENCRYPTED_DATA_LEN_RANGE),    \
        L(CKR_FUNCTION_CANCELED), L(CKR_OPERATION_NOT_INITIALIZED), L(CKR_USER_NOT_LOGGED_IN)
    {"C_Decrypt", all, {VELMORVAULT_DECRYPT_CODES}},
    {"C_DecryptUpdate", all, {VELMORVAULT_DECRYPT_CODES}},
    {"C_DecryptFinal", all, {VELMORVAULT_DECRYPT_CODES}},
    {"C_DigestInit", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_FUNCTION_CANCELED), L(CKR_MECHANISM_INVALID), L(CKR_MECHANISM_PARAM_INVALID),
      L(CKR_OPERATION_ACTIVE), L(CKR_USER_NOT_LOGGED_IN)}},
    {"C_Digest", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_BUFFER_TOO_SMALL), L(CKR_FUNCTION_CANCELED), L(CKR_OPERATION_NOT_INITIALIZED)}},
    {"C_DigestUpdate", all, {L(CKR_ARGUMENTS_BAD), L(CKR_FUNCTION_CANCELED), L(CKR_OPERATION_NOT_INITIALIZED)}},
    {"C_DigestKey", all,
     {L(CKR_FUNCTION_CANCELED), L(CKR_KEY_HANDLE_INVALID), L(CKR_KEY_INDIGESTIBLE), L(CKR_KEY_SIZE_RANGE),
      L(CKR_OPERATION_NOT_INITIALIZED)}},
    {"C_DigestFinal", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_BUFFER_TOO_SMALL), L(CKR_FUNCTION_CANCELED), L(CKR_OPERATION_NOT_INITIALIZED)}},
    {"C_SignInit", all, {VELMORVAULT_INIT_CODES}},
#define VELMORVAULT_SIGN_CODES                                                                                        \
    L(CKR_ARGUMENTS_BAD), L(CKR_BUFFER_TOO_SMALL), L(CKR_DATA_INVALID), L(CKR_DATA_LEN_RANGE),                        \
        L(CKR_FUNCTION_CANCELED), L(CKR_OPERATION_NOT_INITIALIZED), L(CKR_USER_NOT_LOGGED_IN)
    {"C_Sign", all, {VELMORVAULT_SIGN_CODES}},
    {"C_SignUpdate", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_DATA_LEN_RANGE), L(CKR_FUNCTION_CANCELED), L(CKR_OPERATION_NOT_INITIALIZED),
      L(CKR_USER_NOT_LOGGED_IN)}},
    {"C_SignFinal", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_BUFFER_TOO_SMALL), L(CKR_DATA_LEN_RANGE), L(CKR_FUNCTION_CANCELED),
      L(CKR_OPERATION_NOT_INITIALIZED), L(CKR_USER_NOT_LOGGED_IN)}},
    {"C_SignRecoverInit", all, {VELMORVAULT_INIT_CODES}},
    {"C_SignRecover", all, {VELMORVAULT_SIGN_CODES}},
    {"C_VerifyInit", all, {VELMORVAULT_INIT_CODES}},
#define VELMORVAULT_VERIFY_CODES                                                                                      \
    L(CKR_ARGUMENTS_BAD), L(CKR_DATA_INVALID), L(CKR_DATA_LEN_RANGE), L(CKR_FUNCTION_CANCELED),                       \
        L(CKR_OPERATION_NOT_INITIALIZED), L(CKR_SIGNATURE_INVALID), L(CKR_SIGNATURE_LEN_RANGE)
    {"C_Verify", all, {VELMORVAULT_VERIFY_CODES}},
    {"C_VerifyUpdate", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_DATA_LEN_RANGE), L(CKR_FUNCTION_CANCELED), L(CKR_OPERATION_NOT_INITIALIZED)}},
    {"C_VerifyFinal", all, {VELMORVAULT_VERIFY_CODES}},
    {"C_VerifyRecoverInit", all, {VELMORVAULT_INIT_CODES}},
    {"C_VerifyRecover", all, {VELMORVAULT_VERIFY_CODES, L(CKR_BUFFER_TOO_SMALL)}},
    {"C_DigestEncryptUpdate", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_BUFFER_TOO_SMALL), L(CKR_DATA_LEN_RANGE), L(CKR_FUNCTION_CANCELED),
      L(CKR_OPERATION_NOT_INITIALIZED)}},
    {"C_DecryptDigestUpdate", all, {VELMORVAULT_DECRYPT_CODES}},
    {"C_SignEncryptUpdate", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_BUFFER_TOO_SMALL), L(CKR_DATA_LEN_RANGE), L(CKR_FUNCTION_CANCELED),
      L(CKR_OPERATION_NOT_INITIALIZED), L(CKR_USER_NOT_LOGGED_IN)}},
    {"C_DecryptVerifyUpdate", all, {VELMORVAULT_DECRYPT_CODES, L(CKR_DATA_LEN_RANGE)}},
#define VELMORVAULT_KEY_CODES                                                                                         \
    L(CKR_ARGUMENTS_BAD), L(CKR_ATTRIBUTE_READ_ONLY), L(CKR_ATTRIBUTE_TYPE_INVALID), L(CKR_ATTRIBUTE_VALUE_INVALID),  \
        L(CKR_FUNCTION_CANCELED), L(CKR_MECHANISM_INVALID), L(CKR_MECHANISM_PARAM_INVALID), L(CKR_OPERATION_ACTIVE),  \
        L(CKR_SESSION_READ_ONLY), L(CKR_TEMPLATE_INCOMPLETE), L(CKR_TEMPLATE_INCONSISTENT),                           \
        L(CKR_TOKEN_WRITE_PROTECTED), L(CKR_USER_NOT_LOGGED_IN)
    {"C_GenerateKey", all, {VELMORVAULT_KEY_CODES}},
    {"C_GenerateKeyPair", all, {VELMORVAULT_KEY_CODES}},
    {"C_WrapKey", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_BUFFER_TOO_SMALL), L(CKR_FUNCTION_CANCELED), L(CKR_KEY_HANDLE_INVALID),
      L(CKR_KEY_NOT_WRAPPABLE), L(CKR_KEY_SIZE_RANGE), L(CKR_KEY_UNEXTRACTABLE), L(CKR_MECHANISM_INVALID),
      L(CKR_MECHANISM_PARAM_INVALID), L(CKR_OPERATION_ACTIVE), L(CKR_USER_NOT_LOGGED_IN),
      L(CKR_WRAPPING_KEY_HANDLE_INVALID), L(CKR_WRAPPING_KEY_SIZE_RANGE), L(CKR_WRAPPING_KEY_TYPE_INCONSISTENT)}},
    {"C_UnwrapKey", all,
     {VELMORVAULT_KEY_CODES, L(CKR_BUFFER_TOO_SMALL), L(CKR_UNWRAPPING_KEY_HANDLE_INVALID),
      L(CKR_UNWRAPPING_KEY_SIZE_RANGE), L(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT), L(CKR_WRAPPED_KEY_INVALID),
      L(CKR_WRAPPED_KEY_LEN_RANGE)}},
    {"C_DeriveKey", all, {VELMORVAULT_KEY_CODES, L(CKR_KEY_HANDLE_INVALID), L(CKR_KEY_SIZE_RANGE), L(CKR_KEY_TYPE_INCONSISTENT)}},
    {"C_SeedRandom", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_FUNCTION_CANCELED), L(CKR_OPERATION_ACTIVE), L(CKR_RANDOM_NO_RNG),
      L(CKR_RANDOM_SEED_NOT_SUPPORTED), L(CKR_USER_NOT_LOGGED_IN)}},
    {"C_GenerateRandom", all,
     {L(CKR_ARGUMENTS_BAD), L(CKR_FUNCTION_CANCELED), L(CKR_OPERATION_ACTIVE), L(CKR_RANDOM_NO_RNG),
      L(CKR_USER_NOT_LOGGED_IN)}},
    {"C_GetFunctionStatus", all, {L(CKR_FUNCTION_NOT_PARALLEL)}},
    {"C_CancelFunction", all, {L(CKR_FUNCTION_NOT_PARALLEL)}},
};
#undef VELMORVAULT_INIT_CODES
#undef VELMORVAULT_DECRYPT_CODES
#undef VELMORVAULT_SIGN_CODES
#undef VELMORVAULT_VERIFY_CODES
#undef VELMORVAULT_KEY_CODES
#undef L

}  // namespace

std::vector<std::string> listedCodes(const std::string& function)
{
    const auto* const row = std::find_if(std::begin(listed), std::end(listed),
                                  [&](const Listed& l) { return l.function == function; });
    if (row == std::end(listed))
        return {};
    std::vector<std::string> codes;
    const auto add = [&](const auto& group) {
        for (const Code& c : group)
            if (!c.name.empty())
                codes.emplace_back(c.name);
    };
    if ((row->groups & core) != 0)
        add(coreCodes);
    if ((row->groups & device) != 0)
        add(deviceCodes);
    if ((row->groups & session) != 0)
        add(sessionCodes);
    add(row->own);
    return codes;
}

std::vector<std::string> faultsFor(const Site& site, bool quick, const std::vector<std::string>& chosen, bool listedToo)
{
    if (quick)
        return {"rv(CKR_DEVICE_ERROR)"};
    if (!chosen.empty())
        return chosen;
    std::vector<std::string> faults = {"rv(CKR_DEVICE_ERROR)", "rv(CKR_GENERAL_ERROR)", "rv(CKR_HOST_MEMORY)",
                                       "remove", "restart"};
    if (site.buffer)
        faults.push_back("short");
    if (listedToo)
        for (const std::string& code : listedCodes(site.function)) {
            std::string fault = "rv(" + code + ")";
            if (std::find(faults.begin(), faults.end(), fault) == faults.end())
                faults.push_back(std::move(fault));
        }
    return faults;
}

std::vector<std::string> parseFaultList(const std::string& list)
{
    std::vector<std::string> faults;
    std::string current;
    int depth = 0;
    const auto take = [&] {
        const auto first = current.find_first_not_of(" \t");
        const auto last = current.find_last_not_of(" \t");
        if (first == std::string::npos)
            throw SweepError("--faults: an empty action in \"" + list + "\"");
        faults.push_back(current.substr(first, last - first + 1));
        current.clear();
    };
    for (char c : list) {
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        if (c == ',' && depth == 0)
            take();
        else
            current += c;
    }
    take();
    // Each one as the library reads it, so that no run is wasted on a typo.
    auto s = std::make_unique<Schedule>();
    for (const std::string& f : faults) {
        const std::string text = "C_GetInfo=" + f;
        ScheduleRefusal why = {};
        if (!readSchedule(*s, text.c_str(), why) || s->total != 1)
            throw SweepError("--faults: \"" + f + "\" is no action of the schedule" +
                             (why.expected != nullptr ? std::string(": expected ") + why.expected : ""));
    }
    return faults;
}

}  // namespace cli
