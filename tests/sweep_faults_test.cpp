// SPDX-License-Identifier: MIT
// The faults a sweep tries at a call site: the default set, and with
// `--faults listed` every further code the function may answer, each one an
// action the library's schedule reader accepts.
#include "cli/sweep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> defaults = {"rv(CKR_DEVICE_ERROR)", "rv(CKR_GENERAL_ERROR)", "rv(CKR_HOST_MEMORY)",
                                           "remove", "restart"};

struct ListedRow {
    const char* name;
    cli::Site site;
    std::vector<std::string> some;  // faults it must try beyond the defaults
    std::size_t further;            // how many beyond the defaults (and short)
};

class SweepFaultsListed : public ::testing::TestWithParam<ListedRow> {};

TEST_P(SweepFaultsListed, AddsTheFunctionsCodesToTheDefaults)
{
    const ListedRow& row = GetParam();
    const std::vector<std::string> faults = cli::faultsFor(row.site, false, {}, true);
    for (const std::string& d : defaults)
        EXPECT_NE(faults.end(), std::find(faults.begin(), faults.end(), d)) << d;
    for (const std::string& f : row.some)
        EXPECT_NE(faults.end(), std::find(faults.begin(), faults.end(), f)) << f;
    EXPECT_EQ(faults.size(), std::set<std::string>(faults.begin(), faults.end()).size()) << "a fault tried twice";
    EXPECT_EQ(defaults.size() + (row.site.buffer ? 1 : 0) + row.further, faults.size());
    std::string list;
    for (const std::string& f : faults)
        list += (list.empty() ? "" : ",") + f;
    EXPECT_EQ(faults, cli::parseFaultList(list));  // throws on a code the schedule does not know
}

cli::Site site(const char* function, bool buffer = false)
{
    return {function, "planted+0x10", "-", "", {1}, false, buffer};
}

INSTANTIATE_TEST_SUITE_P(
    SweepFaults, SweepFaultsListed,
    ::testing::Values(
        // 2 core (not initialised, failed) + device memory, removed + 2 session + 10 of its own
        ListedRow{"Login", site("C_Login"), {"rv(CKR_PIN_INCORRECT)", "rv(CKR_PIN_LOCKED)"}, 16},
        ListedRow{"GetAttributeValueGivenABuffer",
                  site("C_GetAttributeValue", true),
                  {"short", "rv(CKR_ATTRIBUTE_SENSITIVE)", "rv(CKR_BUFFER_TOO_SMALL)", "rv(CKR_SESSION_CLOSED)"},
                  11},
        ListedRow{"GetInfoWithoutDeviceOrSession", site("C_GetInfo"), {"rv(CKR_CRYPTOKI_NOT_INITIALIZED)"}, 3},
        ListedRow{"NoSiteNoRow", site("C_Initialize"), {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Without `listed` the defaults alone; a chosen list and --quick replace them.
TEST(SweepFaults, ChosenAndQuickReplaceTheDefaults)
{
    EXPECT_EQ(defaults, cli::faultsFor(site("C_Login"), false, {}));
    EXPECT_EQ(std::vector<std::string>{"remove"}, cli::faultsFor(site("C_Login"), false, {"remove"}, true));
    EXPECT_EQ(std::vector<std::string>{"rv(CKR_DEVICE_ERROR)"}, cli::faultsFor(site("C_Login"), true, {}, true));
}

}  // namespace
