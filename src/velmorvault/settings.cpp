// SPDX-License-Identifier: MIT
// The settings the library reads from the environment: each one's name and
// when it is read, in one table, and the reading of those that C_Initialize takes.
#include "velmorvault/internal.hpp"
#include "velmorvault/platform.hpp"

#include <cstdlib>
#include <cstring>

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

const char* settingName(Setting s)
{
    return known[static_cast<std::size_t>(s)].name;
}

const char* setting(Setting s)
{
    return std::getenv(settingName(s));
}

CK_RV refuseSetting(Setting s, const char* takes)
{
    char line[200];
    const char* value = setting(s);
    (void)formatText(line, sizeof line, "VelmorVault: %s=\"%.40s\" is refused: it takes %s\n", settingName(s),
                     value != nullptr ? value : "", takes);
    writeStream(2, line, std::strlen(line));
    return CKR_FUNCTION_FAILED;
}

CK_RV readInitSettings()
{
    const char* rw = setting(Setting::rwsessions);
    bool accept = false;
    if (rw != nullptr && *rw != '\0') {
        if (std::strcmp(rw, "accept") != 0)
            return refuseSetting(Setting::rwsessions, "accept, or nothing (unset or empty)");
        accept = true;
    }
    rwaccepted = accept;
    return CKR_OK;
}

bool rwSessionsAccepted()
{
    return rwaccepted;
}
