// SPDX-License-Identifier: MIT
// Running the velmorvault program from a test: its exit status, its output
// and the time it took, in a directory of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace vv {

namespace fs = std::filesystem;

// A directory of the test's own, removed with what it holds.
struct ProgramDir {
    fs::path dir;
    ProgramDir()
    {
        std::string pattern = (fs::temp_directory_path() / "velmorvault-sweep-test-XXXXXX").string();
        EXPECT_NE(nullptr, mkdtemp(pattern.data()));
        dir = pattern;
    }
    ~ProgramDir()
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

struct Ran {
    int status;
    std::string out, err;
    double seconds;
};

// Runs the program with `args` and `env` added to the environment; output to
// files, so that neither stream can fill a pipe while the other is read.
inline Ran run(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& env,
        const fs::path& dir)
{
    const std::string out = (dir / "stdout").string(), err = (dir / "stderr").string();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        freopen(out.c_str(), "w", stdout);
        freopen(err.c_str(), "w", stderr);
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(VELMORVAULT_PROGRAM_PATH)};
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Ran r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream o(out), e(err);
    r.out.assign(std::istreambuf_iterator<char>(o), {});
    r.err.assign(std::istreambuf_iterator<char>(e), {});
    return r;
}

}  // namespace vv
