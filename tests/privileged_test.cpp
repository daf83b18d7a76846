// SPDX-License-Identifier: MIT
// A privileged host: a set-user-ID-root program run by an unprivileged user,
// whose environment is that user's. The library takes none of its VELMORVAULT_
// settings from it, says so once on standard error, and keeps DEBUG's trace on
// standard output; the same program without the bit takes them all.
#include "module.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace vv;

namespace {

namespace fs = std::filesystem;

constexpr const char* chosenPin = "chosen-by-caller";
constexpr const char* defaultPin = "tumbleaf";

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// "C_GetInfo 0x30" as "C_GetInfo CKR_DEVICE_ERROR".
std::string named(const std::string& line)
{
    const std::size_t space = line.find(" 0x");
    if (space == std::string::npos)
        return line;
    return line.substr(0, space + 1) + rvName(std::stoul(line.substr(space + 3), nullptr, 16));
}

}  // namespace

struct HostCase {
    const char* name;
    bool setuid;
    bool traceExists;  // the trace file is there (mode 0666) before the run
};

class Host : public ::testing::TestWithParam<HostCase> {
protected:
    void SetUp() override
    {
        // Only root can give the host a set-user-ID-root bit; the test cannot
        // stand in for that, so it fails rather than pass untested.
        ASSERT_EQ(0u, geteuid()) << "this test must run as root (CI does): it makes a set-user-ID-root program";
        const passwd* nobody = getpwnam("nobody");
        const group* nogroup = getgrnam("nogroup");
        ASSERT_NE(nullptr, nobody);
        ASSERT_NE(nullptr, nogroup);
        char pattern[] = "/tmp/velmorvault-host-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
        // Traversable by the unprivileged user, writable by root alone; the
        // trace's directory is the user's, so that the host without the bit
        // can write there.
        ASSERT_EQ(0, chmod(dir.c_str(), 0755));
        fs::copy_file(VELMORVAULT_PRIVILEGED_HOST, dir / "host");
        fs::copy_file(modulePath(), dir / "library.so");
        ASSERT_EQ(0, chmod((dir / "host").c_str(), GetParam().setuid ? 04755 : 0755));
        ASSERT_EQ(0, chmod((dir / "library.so").c_str(), 0755));
        fs::create_directory(dir / "out");
        ASSERT_EQ(0, chown((dir / "out").c_str(), nobody->pw_uid, nogroup->gr_gid));
        trace = dir / "out" / "trace";
        if (GetParam().traceExists) {
            std::ofstream(trace) << "before\n";
            ASSERT_EQ(0, chmod(trace.c_str(), 0666));
        }
    }
    void TearDown() override
    {
        if (!dir.empty())
            fs::remove_all(dir);
    }

    // Runs the host as nobody with every setting given; its standard output.
    std::string runHost()
    {
        const std::string command =
            "cd '" + dir.string() + "' && setpriv --reuid=nobody --regid=nogroup --clear-groups env DEBUG=1" +
            " VELMORVAULT_TRACE='" + trace.string() + "' VELMORVAULT_USER_PIN=" + chosenPin +
            " VELMORVAULT_SO_PIN=chosen-so-pin VELMORVAULT_RW_SESSIONS=accept" +
            " VELMORVAULT_FAULTS='C_GetInfo=rv(CKR_DEVICE_ERROR)' ./host ./library.so " + chosenPin + " " +
            defaultPin + " 2>err";
        FILE* out = popen(command.c_str(), "r");
        std::string text;
        if (out == nullptr)
            return text;
        char buffer[512];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;)
            text.append(buffer, n);
        status = pclose(out);
        return text;
    }

    fs::path dir;
    fs::path trace;
    int status = -1;
};

TEST_P(Host, TakesTheSettingsOnlyWithoutTheBit)
{
    const HostCase& c = GetParam();
    const std::string out = runHost();
    ASSERT_EQ(0, status) << "the host ran to its end: " << out << readFile(dir / "err");
    std::vector<std::string> answers;
    std::vector<std::string> traced;
    for (const std::string& line : lines(out))
        (line.rfind("VelmorVault: ", 0) == 0 ? traced : answers).push_back(named(line));

    const bool taken = !c.setuid;
    std::vector<std::string> expected = {"C_Initialize CKR_OK",
                                         taken ? "C_GetInfo CKR_DEVICE_ERROR" : "C_GetInfo CKR_OK",
                                         taken ? "C_OpenSession(RW) CKR_OK" : "C_OpenSession(RW) CKR_TOKEN_WRITE_PROTECTED"};
    if (!taken)
        expected.push_back("C_OpenSession CKR_OK");
    expected.push_back(taken ? "C_Login(chosen) CKR_OK" : "C_Login(chosen) CKR_PIN_INCORRECT");
    expected.push_back(taken ? "C_Login(default) CKR_PIN_INCORRECT" : "C_Login(default) CKR_OK");
    for (const char* last : {"C_Finalize CKR_OK", "C_Initialize CKR_OK", "C_Finalize CKR_OK"})
        expected.push_back(last);
    EXPECT_EQ(expected, answers);

    const std::string before = c.traceExists ? "before\n" : "";
    const std::string err = readFile(dir / "err");
    if (taken) {
        EXPECT_EQ(0u, traced.size()) << "the trace went to the file, not standard output";
        EXPECT_EQ(0u, readFile(trace).rfind(before + "VelmorVault: C_GetFunctionList()\n", 0)) << readFile(trace);
        EXPECT_EQ("", err);
        return;
    }
    EXPECT_EQ(c.traceExists, fs::exists(trace)) << "no file made";
    EXPECT_EQ(before, readFile(trace)) << "no file changed";
    ASSERT_FALSE(traced.empty()) << "DEBUG still traces, on standard output";
    EXPECT_EQ("VelmorVault: C_GetFunctionList()", traced.front());
    ASSERT_EQ(1u, lines(err).size()) << "one line, once a process: " << err;
    for (const char* name : {"VELMORVAULT_USER_PIN", "VELMORVAULT_SO_PIN", "VELMORVAULT_RW_SESSIONS",
                             "VELMORVAULT_FAULTS", "VELMORVAULT_TRACE", "set-user-ID"})
        EXPECT_NE(std::string::npos, err.find(name)) << name << " named: " << err;
    EXPECT_EQ(std::string::npos, err.find("DEBUG")) << "DEBUG is taken: " << err;
    EXPECT_EQ(std::string::npos, err.find(chosenPin)) << "no value is repeated: " << err;
}

INSTANTIATE_TEST_SUITE_P(Privileged, Host,
                         ::testing::Values(HostCase{"SetUidNewTrace", true, false},
                                           HostCase{"SetUidExistingTrace", true, true},
                                           HostCase{"PlainNewTrace", false, false},
                                           HostCase{"PlainExistingTrace", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });
