// SPDX-License-Identifier: MIT
// The faults a chosen call is tried with. By default those consistent with
// "nothing was done": the call answers an error and changes nothing, the
// token goes away, or restarts; `short` where the call negotiates a size.
#include "cli/sweep.hpp"

#include "velmorvault/schedule.hpp"

#include <memory>

namespace cli {

std::vector<std::string> faultsFor(const Site& site, bool quick, const std::vector<std::string>& chosen)
{
    if (quick)
        return {"rv(CKR_DEVICE_ERROR)"};
    if (!chosen.empty())
        return chosen;
    std::vector<std::string> faults = {"rv(CKR_DEVICE_ERROR)", "rv(CKR_GENERAL_ERROR)", "rv(CKR_HOST_MEMORY)",
                                       "remove", "restart"};
    if (site.buffer)
        faults.push_back("short");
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
