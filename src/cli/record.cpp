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

// Every record of a sweep names callers in the same few files.
Symbols symbols;

void place(const std::vector<Mapping>& map, RecordedCall& c)
{
    std::ostringstream o;
    for (const Mapping& m : map)
        if (c.caller >= m.from && c.caller < m.to && !m.path.empty()) {
            const std::uint64_t offset = c.caller - m.from + m.offset;
            o << std::filesystem::path(m.path).filename().string() << "+0x" << std::hex << offset;
            c.where = o.str();
            // A file replaced since the run would name another build's functions.
            if (m.path.front() == '/' && !m.path.ends_with(" (deleted)"))
                c.symbol = symbols.at(m.path, offset);
            return;
        }
    o << "0x" << std::hex << c.caller;
    c.where = o.str();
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
            place(maps[pid], c);
            r.calls.push_back(std::move(c));
        }
    }
    return r;
}

}  // namespace cli
