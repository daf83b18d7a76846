// SPDX-License-Identifier: MIT
// Choosing the calls to fail: calls grouped by call site (function, caller and
// shape), so that a loop is tried at its first, second and last call; a
// caller that only forwards calls makes each call a site of its own.
#include "cli/sweep.hpp"

#include <algorithm>

namespace cli {

std::string callerShown(const Site& site)
{
    return site.symbol.empty() ? site.where : site.symbol + " (" + site.where + ")";
}

std::string callerName(const Site& site)
{
    return site.symbol.empty() ? site.where : site.symbol.substr(0, site.symbol.rfind("+0x"));
}

std::vector<std::string> defaultForwarders()
{
    // p11-kit's proxy and client, and the foreign-function layers of Python,
    // Java, Node.js and Go's cgo, whose one call site serves every call.
    return {"p11-kit-proxy.so", "p11-kit-client.so", "libp11-kit.so.0", "libffi.so.8", "_ctypes",
            "libj2pkcs11.so", "pkcs11.node", "libpython3.11.so.1.0"};
}

namespace {

bool forwarder(const std::string& where, const std::vector<std::string>& forwarders)
{
    const std::string module = where.substr(0, where.find('+'));
    return std::any_of(forwarders.begin(), forwarders.end(), [&](const std::string& f) {
        return module == f || module.rfind(f, 0) == 0;
    });
}

}  // namespace

std::vector<Site> groupSites(const Record& r, const std::vector<std::string>& forwarders)
{
    std::vector<Site> sites;
    std::map<std::string, std::size_t> index;
    for (const RecordedCall& c : r.calls) {
        if (!c.failable)
            continue;
        const bool forwarded = forwarder(c.where, forwarders);
        // A forwarded call is its own site: its key is its count as well.
        std::string key = c.function + " " + c.where + " " + c.shape;
        if (forwarded)
            key += " @" + std::to_string(c.count);
        auto [it, added] = index.try_emplace(key, sites.size());
        if (added)
            sites.push_back({c.function, c.where, c.shape, c.symbol, {}, forwarded, c.buffer});
        std::vector<std::uint64_t>& counts = sites[it->second].counts;
        if (std::find(counts.begin(), counts.end(), c.count) == counts.end())
            counts.push_back(c.count);  // processes of one command repeat counts
    }
    return sites;
}

std::vector<Target> chooseTargets(const std::vector<Site>& sites, bool everyCall)
{
    std::vector<Target> targets;
    for (std::size_t i = 0; i < sites.size(); ++i) {
        const auto& counts = sites[i].counts;
        std::vector<std::uint64_t> chosen;
        if (everyCall || sites[i].forwarded || counts.size() <= 3)
            chosen = counts;
        else
            chosen = {counts[0], counts[1], counts.back()};
        for (std::uint64_t k : chosen)
            targets.push_back({i, k});
    }
    return targets;
}

std::vector<std::string> orderDiffers(const Record& a, const Record& b)
{
    // Each function's sequence of callers, in order, per record.
    const auto sequences = [](const Record& r) {
        std::map<std::string, std::vector<std::string>> s;
        for (const RecordedCall& c : r.calls)
            s[c.function].push_back(c.where + " " + c.shape);
        return s;
    };
    const auto sa = sequences(a), sb = sequences(b);
    std::vector<std::string> differ;
    for (const auto& [function, seq] : sa) {
        const auto other = sb.find(function);
        if (other == sb.end() || other->second != seq)
            differ.push_back(function);
    }
    for (const auto& [function, seq] : sb)
        if (!sa.contains(function))
            differ.push_back(function);
    return differ;
}

}  // namespace cli
