// SPDX-License-Identifier: MIT
// The settings the library reads from the environment: each one's name and
// when it is read, in one table, and the reading of VELMORVAULT_RW_SESSIONS.
#include "velmorvault/internal.hpp"
#include "velmorvault/platform.hpp"

#include <cstdlib>
#include <cstring>

using namespace token;

namespace {

struct Known {
    Setting setting;
    const char* name;
};
// clang-format off
constexpr Known known[] = {
    {Setting::debug,      "DEBUG"},                    // on every call: any value turns the trace on
    {Setting::userpin,    "VELMORVAULT_USER_PIN"},     // at the first successful C_Initialize
    {Setting::sopin,      "VELMORVAULT_SO_PIN"},       // at the first successful C_Initialize
    {Setting::rwsessions, "VELMORVAULT_RW_SESSIONS"},  // at every successful C_Initialize
    {Setting::faults,     "VELMORVAULT_FAULTS"},       // at a successful C_Initialize, when its text has changed
    {Setting::trace,      "VELMORVAULT_TRACE"},        // on every call that finds DEBUG set
    {Setting::record,     "VELMORVAULT_RECORD"},       // at every successful C_Initialize
};
// clang-format on

constexpr bool inOrder()
{
    for (std::size_t i = 0; i < std::size(known); ++i)
        if (static_cast<std::size_t>(known[i].setting) != i)
            return false;
    return true;
}
static_assert(inOrder(), "known[] lists the settings in the order of the enumeration");

bool rwaccepted = false;

}  // namespace

const char* token::settingName(Setting s)
{
    return known[static_cast<std::size_t>(s)].name;
}

const char* token::setting(Setting s)
{
    return std::getenv(settingName(s));
}

CK_RV token::refuseSetting(Setting s, const char* why)
{
    char line[240];
    (void)formatText(line, sizeof line, "VelmorVault: %s%s\n", settingName(s), why);
    writeStream(2, line, std::strlen(line));
    return CKR_FUNCTION_FAILED;
}

CK_RV token::readRwSessions(bool& accept)
{
    const char* rw = setting(Setting::rwsessions);
    accept = false;
    if (rw == nullptr || *rw == '\0')
        return CKR_OK;
    if (std::strcmp(rw, "accept") != 0) {
        char why[120];
        (void)formatText(why, sizeof why, "=\"%.40s\" is refused: it takes accept, or nothing (unset or empty)", rw);
        return refuseSetting(Setting::rwsessions, why);
    }
    accept = true;
    return CKR_OK;
}

void token::acceptRwSessions(bool accept)
{
    rwaccepted = accept;
}

bool token::rwSessionsAccepted()
{
    return rwaccepted;
}
