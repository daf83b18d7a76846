// SPDX-License-Identifier: MIT
// The settings the library reads from the environment: each one's name and
// when it is read, in one table, the one reader, and the reading of
// VELMORVAULT_RW_SESSIONS.
#include "velmorvault/internal.hpp"
#include "velmorvault/platform.hpp"

#include <atomic>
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

// The settings ignored in secure-execution mode have been named.
std::atomic<bool> toldignored{false};

void append(char (&line)[400], const char* text)
{
    std::strncat(line, text, sizeof line - std::strlen(line) - 1);
}

// Names, once a process, every setting but DEBUG that the environment holds.
void tellIgnored()
{
    char line[400] = "VelmorVault:";
    bool any = false;
    for (const Known& k : known)
        if (k.setting != Setting::debug && std::getenv(k.name) != nullptr) {
            append(line, " ");
            append(line, k.name);
            any = true;
        }
    if (!any || toldignored.exchange(true))
        return;
    append(line, " ignored: the process is set-user-ID, set-group-ID or has file capabilities, so its environment "
                 "is its caller's; each is taken as unset\n");
    writeStream(2, line, std::strlen(line));
}

}  // namespace

const char* token::settingName(Setting s)
{
    return known[static_cast<std::size_t>(s)].name;
}

// DEBUG alone is taken in secure-execution mode: it only writes to standard
// output, which is the caller's own. Every other setting could make the
// process, with its privileges, choose a PIN, a fault or a file to write.
const char* token::setting(Setting s)
{
    if (s != Setting::debug && secureExecution()) {
        tellIgnored();
        return nullptr;
    }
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
