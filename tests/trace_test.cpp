// SPDX-License-Identifier: MIT
// The trace as its host meets it, in both libraries (the module's suite, run
// against the front too): where VELMORVAULT_TRACE sends it, lines that reach
// their destination at once and whole, from a forked child too, and a
// destination that cannot take them: a pipe whose reader has gone raises no
// SIGPIPE in the host, a full one holds no call up, the line is dropped and
// the call answers as it would.
#include "module.hpp"
#include "scratch.hpp"
#include "watchdog.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace vv;

namespace {

std::string contents(const std::string& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

struct Streams {
    std::string out, err;
};

// What standard output and standard error receive while body() runs.
template <class Body>
Streams streams(Body body)
{
    std::fflush(stdout);
    std::fflush(stderr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    Streams s;
    s.err = ::testing::internal::GetCapturedStderr();
    s.out = ::testing::internal::GetCapturedStdout();
    return s;
}

void setTrace(const char* value)
{
    if (value == nullptr)
        unsetenv("VELMORVAULT_TRACE");
    else
        setenv("VELMORVAULT_TRACE", value, 1);
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

const std::string twoLines = "VelmorVault: C_GetInfo()\nVelmorVault: C_GetFunctionList()\n";

// Two traced calls, before C_Initialize: their answers are the same wherever
// the trace goes, or cannot go.
void twoCalls(CK_FUNCTION_LIST* f)
{
    CK_INFO info = {};
    EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_GetInfo(&info));
    CK_FUNCTION_LIST* list = nullptr;
    EXPECT_RV(CKR_OK, f->C_GetFunctionList(&list));
}

}  // namespace

// ---- where the trace goes -------------------------------------------------------------

enum class To { out, err, nowhere, file, report };

struct Destination {
    const char* name;
    const char* value;  // VELMORVAULT_TRACE; null: unset. "FILE" and "MISSING" name paths of the test's
    To to;
};

class TraceTo : public Module, public ::testing::WithParamInterface<Destination> {};

TEST_P(TraceTo, GetsTheLinesAndNothingElseDoes)
{
    const Destination& d = GetParam();
    Scratch scratch{"velmorvault-trace-"};
    const std::string file = scratch.path("trace.log");
    const std::string missing = scratch.path("no-such-directory/trace.log");
    const std::string value = d.value == nullptr ? "" : std::string(d.value) == "FILE" ? file
                                                       : std::string(d.value) == "MISSING" ? missing
                                                                                           : d.value;
    setTrace(d.value == nullptr ? nullptr : value.c_str());
    setenv("DEBUG", "", 1);
    Streams s = streams([&] {
        twoCalls(f);
        twoCalls(f);
    });
    unsetenv("DEBUG");
    setTrace(nullptr);
    const std::string lines = twoLines + twoLines;
    EXPECT_EQ(d.to == To::out ? lines : "", s.out);
    if (d.to == To::report) {
        EXPECT_EQ(1u, count(s.err, "\n")) << "reported once, in one line: " << s.err;
        EXPECT_NE(std::string::npos, s.err.find("VELMORVAULT_TRACE")) << s.err;
        EXPECT_NE(std::string::npos, s.err.find(missing)) << s.err;
        EXPECT_EQ(0u, s.err.rfind("VelmorVault: ", 0)) << s.err;
    } else {
        EXPECT_EQ(d.to == To::err ? lines : "", s.err);
    }
    if (d.to == To::file)
        EXPECT_EQ(lines, contents(file));
    else
        EXPECT_FALSE(exists(file));
    EXPECT_FALSE(exists(missing));
}

INSTANTIATE_TEST_SUITE_P(Trace, TraceTo,
                         ::testing::Values(Destination{"Unset", nullptr, To::out}, Destination{"Empty", "", To::out},
                                           Destination{"Stderr", "stderr", To::err},
                                           Destination{"Off", "off", To::nowhere},
                                           Destination{"File", "FILE", To::file},
                                           Destination{"Unopenable", "MISSING", To::report}),
                         [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
// A symbolic link where the trace file would be is not followed, whether its
// target exists or not (one planted in a shared directory before the file
// was made would have the trace written wherever it points): the path is
// reported as one that cannot be opened, and the target stays as it was.
class TraceLink : public Module, public ::testing::WithParamInterface<bool> {};

TEST_P(TraceLink, IsNotFollowed)
{
    Scratch scratch{"velmorvault-trace-"};
    const std::string target = scratch.path("target");
    const std::string link = scratch.path("trace.log");
    if (GetParam())
        std::ofstream(target) << "before\n";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    setTrace(link.c_str());
    setenv("DEBUG", "", 1);
    Streams s = streams([&] { twoCalls(f); });
    unsetenv("DEBUG");
    setTrace(nullptr);
    EXPECT_EQ("", s.out);
    EXPECT_EQ(1u, count(s.err, "\n")) << s.err;
    EXPECT_NE(std::string::npos, s.err.find(link)) << s.err;
    EXPECT_EQ(GetParam(), exists(target));
    EXPECT_EQ(GetParam() ? "before\n" : "", contents(target));
}

INSTANTIATE_TEST_SUITE_P(Trace, TraceLink, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "ToAFile" : "ToNothing"); });
#endif

using TraceModule = Module;

// Without DEBUG the setting is not even looked at: nothing is created or printed.
TEST_F(TraceModule, TraceSettingWithoutDebugDoesNothing)
{
    Scratch scratch{"velmorvault-trace-"};
    const std::string file = scratch.path("trace.log");
    for (const std::string& value : {file, std::string("stderr"), std::string("off")}) {
        setTrace(value.c_str());
        Streams s = streams([&] { twoCalls(f); });
        EXPECT_EQ("", s.out) << value;
        EXPECT_EQ("", s.err) << value;
    }
    setTrace(nullptr);
    EXPECT_FALSE(exists(file));
}

// Looked up on every traced call: each line goes where the setting says at
// that call; an unopenable path is reported once in the process.
TEST_F(TraceModule, TraceFollowsTheSettingFromCallToCall)
{
    Scratch scratch{"velmorvault-trace-"};
    const std::string a = scratch.path("a.log"), b = scratch.path("b.log"), bad = scratch.path("none/x.log");
    setenv("DEBUG", "x", 1);
    Streams s = streams([&] {
        CK_INFO info = {};
        setTrace(a.c_str());
        f->C_GetInfo(&info);
        setTrace(bad.c_str());
        f->C_GetInfo(&info);
        f->C_GetInfo(&info);
        setTrace(b.c_str());
        f->C_GetInfo(&info);
        setTrace("off");
        f->C_GetInfo(&info);
        setTrace(a.c_str());
        f->C_GetInfo(&info);
        setTrace(bad.c_str());
        f->C_GetInfo(&info);
        setTrace(nullptr);
        f->C_GetInfo(&info);
    });
    unsetenv("DEBUG");
    const std::string line = "VelmorVault: C_GetInfo()\n";
    EXPECT_EQ(line + line, contents(a));
    EXPECT_EQ(line, contents(b));
    EXPECT_EQ(line, s.out);
    EXPECT_EQ(1u, count(s.err, "\n")) << s.err;
    EXPECT_NE(std::string::npos, s.err.find(bad)) << s.err;
}

#ifndef _WIN32

namespace {

// Standard output made the write end of a pipe for body(), then given back.
// The read end is the caller's to read from or close.
template <class Body>
void stdoutToPipe(int* readEnd, Body body)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_LE(0, dup2(fds[1], STDOUT_FILENO));
    close(fds[1]);
    *readEnd = fds[0];
    body();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
}

bool sigpipePending()
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

// The line is written with a write of its own as the call makes it, not left
// in the host's stdio buffer (a pipe's is flushed only when it is full).
TEST_F(TraceModule, TraceReachesStandardOutputAtOnce)
{
    int readEnd = -1;
    std::string got(128, '\0');
    ssize_t n = -1;
    setenv("DEBUG", "", 1);
    stdoutToPipe(&readEnd, [&] {
        CK_INFO info = {};
        f->C_GetInfo(&info);
        fcntl(readEnd, F_SETFL, O_NONBLOCK);
        n = read(readEnd, got.data(), got.size());
    });
    unsetenv("DEBUG");
    close(readEnd);
    ASSERT_LT(0, n) << "nothing in the pipe after the call";
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ("VelmorVault: C_GetInfo()\n", got);
}

// Standard output or error a pipe whose reader has gone, SIGPIPE at its
// default action (the process dies of it): the host lives, through its own
// exit too, where the C library flushes standard output.
namespace {

sigset_t sigpipeSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

// Makes descriptor `fd` the write end of a pipe whose read end is closed.
void readerGone(int fd)
{
    int fds[2];
    if (pipe(fds) != 0)
        std::_Exit(2);
    close(fds[0]);
    dup2(fds[1], fd);
    close(fds[1]);
}

// A host whose descriptor `fd` is a pipe that its reader has closed, SIGPIPE
// at its default action: 500 traced calls, then exit().
[[noreturn]] void callIntoGonePipe(CK_FUNCTION_LIST* f, int fd)
{
    signal(SIGPIPE, SIG_DFL);
    const sigset_t pipeSet = sigpipeSet();
    pthread_sigmask(SIG_UNBLOCK, &pipeSet, nullptr);
    readerGone(fd);
    setenv("DEBUG", "", 1);
    if (fd == STDERR_FILENO)
        setenv("VELMORVAULT_TRACE", "stderr", 1);
    CK_INFO info = {};
    for (int i = 0; i < 500; ++i)
        if (f->C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED)
            std::_Exit(3);
    std::exit(0);
}

// A host that blocks SIGPIPE and traces into a pipe whose reader has gone:
// exits 0 when no SIGPIPE of the trace's is left pending and the host's own
// pending one is left to it, the mask as the host set it.
[[noreturn]] void blockSigpipeAndCall(CK_FUNCTION_LIST* f)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const sigset_t pipeSet = sigpipeSet();
    pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
    readerGone(STDOUT_FILENO);
    setenv("DEBUG", "", 1);
    CK_INFO info = {};
    f->C_GetInfo(&info);
    if (sigpipePending())
        std::_Exit(3);  // its own, left pending
    pthread_kill(pthread_self(), SIGPIPE);
    f->C_GetInfo(&info);
    const timespec now = {0, 0};
    if (sigtimedwait(&pipeSet, nullptr, &now) != SIGPIPE)
        std::_Exit(4);  // the host's, taken
    if (sigpipePending())
        std::_Exit(5);
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    if (sigismember(&mask, SIGPIPE) != 1)
        std::_Exit(6);  // the host's mask, changed
    std::_Exit(0);
}

}  // namespace

class Gone : public Module, public ::testing::WithParamInterface<int> {};

TEST_P(Gone, ReaderRaisesNoSigpipe)
{
    EXPECT_EXIT(callIntoGonePipe(f, GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Trace, Gone, ::testing::Values(STDOUT_FILENO, STDERR_FILENO),
                         [](const auto& info) { return info.param == STDOUT_FILENO ? "Stdout" : "Stderr"; });

// With SIGPIPE blocked by the host, the SIGPIPE of the trace's write is taken
// back, and one that the host has pending is left to it.
TEST_F(TraceModule, TraceTakesBackItsSigpipeOnlyAndLeavesTheHosts)
{
    EXPECT_EXIT(blockSigpipeAndCall(f), ::testing::ExitedWithCode(0), "");
}

// Standard output a pipe that is full and that nobody reads: every call
// answers, its line dropped, and the descriptor keeps the host's flags.
TEST_F(TraceModule, FullPipeHoldsNoCallUp)
{
    const Watchdog watch("a traced call waited for a full pipe");
    int readEnd = -1;
    int flagsBefore = -1, flagsAfter = -1;
    std::size_t filled = 0;
    setenv("DEBUG", "", 1);
    stdoutToPipe(&readEnd, [&] {
        flagsBefore = fcntl(STDOUT_FILENO, F_GETFL);
        fcntl(STDOUT_FILENO, F_SETFL, flagsBefore | O_NONBLOCK);
        const std::string block(4096, 'x');
        for (ssize_t n; (n = write(STDOUT_FILENO, block.data(), block.size())) > 0;)
            filled += static_cast<std::size_t>(n);
        for (ssize_t n; (n = write(STDOUT_FILENO, block.data(), 1)) > 0;)
            filled += static_cast<std::size_t>(n);
        fcntl(STDOUT_FILENO, F_SETFL, flagsBefore);
        CK_INFO info = {};
        for (int i = 0; i < 1000; ++i)
            EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_GetInfo(&info));
        flagsAfter = fcntl(STDOUT_FILENO, F_GETFL);
    });
    unsetenv("DEBUG");
    EXPECT_EQ(flagsBefore, flagsAfter);
    // What the pipe holds is the filling, and whole lines after it if any.
    fcntl(readEnd, F_SETFL, O_NONBLOCK);
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = read(readEnd, buf, sizeof buf)) > 0;)
        all.append(buf, static_cast<std::size_t>(n));
    close(readEnd);
    ASSERT_LE(filled, all.size());
    const std::string rest = all.substr(filled);
    EXPECT_EQ(rest.size(), count(rest, "VelmorVault: C_GetInfo()\n") * std::strlen("VelmorVault: C_GetInfo()\n"));
}

// Parent and forked children append to one file at once: every line whole.
TEST_F(TraceModule, TraceFileTakesWholeLinesFromForkedChildren)
{
    Scratch scratch{"velmorvault-trace-"};
    const std::string file = scratch.path("trace.log");
    setTrace(file.c_str());
    setenv("DEBUG", "", 1);
    constexpr int children = 4, calls = 300;
    std::vector<pid_t> pids;
    for (int c = 0; c < children; ++c) {
        const pid_t pid = fork();
        ASSERT_NE(-1, pid);
        if (pid == 0) {
            CK_INFO info = {};
            for (int i = 0; i < calls; ++i)
                f->C_GetInfo(&info);
            _exit(0);
        }
        pids.push_back(pid);
    }
    CK_SLOT_ID slots[1];
    CK_ULONG n = 1;
    for (int i = 0; i < calls; ++i)
        f->C_GetSlotList(CK_FALSE, slots, &n);
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    unsetenv("DEBUG");
    setTrace(nullptr);
    const std::string all = contents(file);
    const std::string child = "VelmorVault: C_GetInfo()\n", parent = "VelmorVault: C_GetSlotList()\n";
    EXPECT_EQ(static_cast<std::size_t>(children * calls), count(all, child));
    EXPECT_EQ(static_cast<std::size_t>(calls), count(all, parent));
    EXPECT_EQ(all.size(), children * calls * child.size() + calls * parent.size());
}

#endif
