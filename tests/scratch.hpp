// SPDX-License-Identifier: MIT
// A directory of the test's own for the files a setting names, removed with
// what it holds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace vv {

struct Scratch {
    std::filesystem::path dir;
    explicit Scratch(const char* prefix)
    {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // Unique across the suite's runs against each library, which may run at once.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::string name = std::string(prefix) + test->name() + "-" + std::to_string(now);
        for (char& c : name)
            if (c == '/')
                c = '-';
        dir = std::filesystem::temp_directory_path() / name;
        std::filesystem::create_directories(dir);
    }
    ~Scratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string path(const char* name) const { return (dir / name).string(); }
};

}  // namespace vv
