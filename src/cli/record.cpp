// SPDX-License-Identifier: MIT
// Reading a run's record: each process's module map, and its calls with their
// callers placed as module+offset.
#include "cli/sweep.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace cli {

namespace {

struct Mapping {
    std::uint64_t from, to, offset;
    std::string path;
};

std::string place(const std::vector<Mapping>& map, std::uint64_t address)
{
    std::ostringstream o;
    for (const Mapping& m : map)
        if (address >= m.from && address < m.to && !m.path.empty()) {
            o << std::filesystem::path(m.path).filename().string() << "+0x" << std::hex
              << (address - m.from + m.offset);
            return o.str();
        }
    o << "0x" << std::hex << address;
    return o.str();
}

}  // namespace

Record readRecord(const std::string& path)
{
    Record r;
    std::ifstream in(path);
    std::map<long, std::vector<Mapping>> maps;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind;
        long pid = 0;
        words >> kind >> pid;
        if (kind == "start") {
            ++r.processes;
            maps[pid].clear();  // a process that initialises again writes its map again
        } else if (kind == "map") {
            std::string range, perms, offset, dev, inode, file;
            words >> range >> perms >> offset >> dev >> inode;
            std::getline(words >> std::ws, file);
            const auto dash = range.find('-');
            if (dash == std::string::npos)
                continue;
            maps[pid].push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                                 std::stoull(range.substr(dash + 1), nullptr, 16), std::stoull(offset, nullptr, 16),
                                 file});
        } else if (kind == "call") {
            RecordedCall c;
            c.pid = pid;
            std::string failable, fired, buffer, caller;
            words >> c.function >> c.count >> failable >> c.guard >> fired >> c.entry >> buffer >> caller >> c.shape;
            if (!words)
                continue;  // a line cut by a process that ended in the middle of it
            c.failable = failable == "site";
            c.fired = fired == "fired";
            c.buffer = buffer == "buffer";
            c.caller = std::stoull(caller, nullptr, 16);
            c.where = place(maps[pid], c.caller);
            r.calls.push_back(std::move(c));
        }
    }
    return r;
}

}  // namespace cli
