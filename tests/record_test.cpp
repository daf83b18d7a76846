// SPDX-License-Identifier: MIT
// The record of calls (VELMORVAULT_RECORD), in both libraries: each call a
// line with the schedule's own count, whether the schedule could fail it, its
// caller in the application and, for C_GetAttributeValue, its shape; the
// module map to place the callers; a path that cannot be opened reported in
// one line and nothing recorded. Linux only; elsewhere the setting is refused.
#include "module.hpp"
#include "scratch.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifdef __linux__
#include <unistd.h>
#endif

using namespace vv;

namespace {


#ifdef __linux__

// One "call" line, split into its fields.
struct Call {
    long pid;
    std::string function;
    unsigned long long count;
    std::string failable, guard, fired, entry, buffer;
    std::uint64_t caller;
    std::string shape;
};

struct Mapping {
    std::uint64_t from, to;
    std::string path;
};

struct Record {
    std::vector<std::string> starts;
    std::vector<Mapping> map;
    std::vector<Call> calls;
};

Record readRecord(const std::string& path)
{
    Record r;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "start") {
            r.starts.push_back(line);
        } else if (kind == "map") {
            long pid;
            std::string range, perms, offset, dev, inode, file;
            words >> pid >> range >> perms >> offset >> dev >> inode >> file;
            const auto dash = range.find('-');
            r.map.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                             std::stoull(range.substr(dash + 1), nullptr, 16), file});
        } else if (kind == "call") {
            Call c;
            std::string caller;
            words >> c.pid >> c.function >> c.count >> c.failable >> c.guard >> c.fired >> c.entry >> c.buffer >>
                caller >> c.shape;
            c.caller = std::stoull(caller, nullptr, 16);
            r.calls.push_back(c);
        } else {
            ADD_FAILURE() << "a line of no kind: " << line;
        }
    }
    return r;
}

std::string moduleOf(const Record& r, std::uint64_t address)
{
    for (const Mapping& m : r.map)
        if (address >= m.from && address < m.to)
            return m.path;
    return "(none)";
}

class Recorded : public Module {
protected:
    Scratch scratch{"velmorvault-record-"};
    std::string path = scratch.path("record");
    void SetUp() override
    {
        Module::SetUp();
        setenv("VELMORVAULT_RECORD", path.c_str(), 1);
    }
    void TearDown() override { unsetenv("VELMORVAULT_RECORD"); }
};

// Two calls from one place share a caller; another place has another; all
// lie in this program, which the map names. The record prints nothing, and
// leaves DEBUG alone.
TEST_F(Recorded, NamesEachCallByCountAndCaller)
{
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
    CK_INFO info;
    for (int i = 0; i < 2; ++i)
        EXPECT_RV(CKR_OK, f->C_GetInfo(&info));
    EXPECT_RV(CKR_OK, f->C_GetInfo(&info));
    EXPECT_RV(CKR_CRYPTOKI_ALREADY_INITIALIZED, f->C_Initialize(nullptr));
    CK_SESSION_HANDLE h = 0;
    ASSERT_RV(CKR_OK, f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_CloseSession(h + 7));
    ASSERT_RV(CKR_OK, f->C_Finalize(nullptr));
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ("", out);
    EXPECT_EQ("", err);
    EXPECT_EQ(nullptr, std::getenv("DEBUG"));

    const Record r = readRecord(path);
    ASSERT_EQ(1u, r.starts.size());
    EXPECT_EQ("start " + std::to_string(getpid()), r.starts[0]);
    ASSERT_FALSE(r.map.empty());
    struct Expected {
        const char* function;
        unsigned long long count;
        const char* failable;
        const char* guard;
        const char* entry;
    };
    const Expected expected[] = {
        {"C_GetInfo", 1, "site", "CKR_OK", "CKR_OK"},
        {"C_GetInfo", 2, "site", "CKR_OK", "CKR_OK"},
        {"C_GetInfo", 3, "site", "CKR_OK", "CKR_OK"},
        {"C_Initialize", 0, "nosite", "CKR_CRYPTOKI_ALREADY_INITIALIZED", "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
        {"C_OpenSession", 1, "site", "CKR_OK", "CKR_OK"},
        {"C_CloseSession", 1, "nosite", "CKR_SESSION_HANDLE_INVALID", "CKR_SESSION_HANDLE_INVALID"},
        {"C_Finalize", 0, "nosite", "CKR_OK", "CKR_OK"},
    };
    ASSERT_EQ(std::size(expected), r.calls.size());
    for (std::size_t i = 0; i < r.calls.size(); ++i) {
        const Call& c = r.calls[i];
        SCOPED_TRACE(c.function + " " + std::to_string(c.count));
        EXPECT_EQ(getpid(), c.pid);
        EXPECT_EQ(expected[i].function, c.function);
        EXPECT_EQ(expected[i].count, c.count);
        EXPECT_EQ(expected[i].failable, c.failable);
        EXPECT_EQ(expected[i].guard, c.guard);
        EXPECT_EQ(expected[i].entry, c.entry);
        EXPECT_EQ("-", c.fired);
        EXPECT_EQ("-", c.shape);
        const std::string module = moduleOf(r, c.caller);
        EXPECT_EQ("record_test", std::filesystem::path(module).filename().string()) << std::hex << c.caller;
    }
    EXPECT_EQ(r.calls[0].caller, r.calls[1].caller);
    EXPECT_NE(r.calls[1].caller, r.calls[2].caller);
}

// The record counts as the schedule does: the call it fails is the one the
// record names with that count, and the record says that it fired.
TEST_F(Recorded, CountsAsTheScheduleDoes)
{
    setenv("VELMORVAULT_FAULTS", "C_GetInfo=@2 rv(CKR_DEVICE_ERROR)", 1);
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
    CK_INFO info;
    for (CK_RV want : {CKR_OK, CKR_DEVICE_ERROR, CKR_OK})
        EXPECT_RV(want, f->C_GetInfo(&info));
    ASSERT_RV(CKR_OK, f->C_Finalize(nullptr));
    unsetenv("VELMORVAULT_FAULTS");
    const Record r = readRecord(path);
    ASSERT_EQ(4u, r.calls.size());
    for (std::size_t k = 1; k <= 3; ++k) {
        const Call& c = r.calls[k - 1];
        EXPECT_EQ(k, c.count);
        EXPECT_EQ(k == 2 ? "fired" : "-", c.fired) << k;
        EXPECT_EQ(k == 2 ? "CKR_DEVICE_ERROR" : "CKR_OK", c.entry) << k;
    }
}

// C_GetAttributeValue's shape: the types asked, a size query or a fetch; a
// negotiation given a buffer says so.
TEST_F(Recorded, GivesTheShapeOfAnAttributeRequest)
{
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
    CK_SESSION_HANDLE h = 0;
    ASSERT_RV(CKR_OK, f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE sizes[] = {{CKA_CLASS, nullptr, 0}, {CKA_LABEL, nullptr, 0}};
    CK_ATTRIBUTE values[] = {{CKA_CLASS, &cls, sizeof cls}};
    (void)f->C_GetAttributeValue(h, 1, sizes, 2);
    (void)f->C_GetAttributeValue(h, 1, values, 1);
    CK_SLOT_ID slots[4];
    CK_ULONG n = 4;
    EXPECT_RV(CKR_OK, f->C_GetSlotList(CK_FALSE, slots, &n));
    ASSERT_RV(CKR_OK, f->C_Finalize(nullptr));
    const Record r = readRecord(path);
    ASSERT_EQ(5u, r.calls.size());
    EXPECT_EQ("C_GetAttributeValue", r.calls[1].function);
    EXPECT_EQ("0x0,0x3/size", r.calls[1].shape);
    EXPECT_EQ("-", r.calls[1].buffer);
    EXPECT_EQ("0x0/values", r.calls[2].shape);
    EXPECT_EQ("buffer", r.calls[2].buffer);
    EXPECT_EQ("C_GetSlotList", r.calls[3].function);
    EXPECT_EQ("buffer", r.calls[3].buffer);
}

// A path that cannot be opened: one line on standard error naming the
// setting, C_Initialize as without it, and no record. A symbolic link as the
// last component is not followed.
struct Unopenable {
    const char* name;
    bool link;  // the path is a link to a file in the directory
    const char* path;
};

class RecordUnopenable : public Module, public ::testing::WithParamInterface<Unopenable> {};

TEST_P(RecordUnopenable, IsReportedOnceAndRecordsNothing)
{
    Scratch scratch{"velmorvault-record-"};
    const std::string target = scratch.path("target");
    std::string path = scratch.path(GetParam().path);
    if (GetParam().link) {
        ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
    }
    setenv("VELMORVAULT_RECORD", path.c_str(), 1);
    ::testing::internal::CaptureStderr();
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
    CK_INFO info;
    EXPECT_RV(CKR_OK, f->C_GetInfo(&info));
    ASSERT_RV(CKR_OK, f->C_Finalize(nullptr));
    const std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv("VELMORVAULT_RECORD");
    EXPECT_EQ("VelmorVault: VELMORVAULT_RECORD: cannot open " + path +
                  " to write the record to; nothing is recorded\n",
              err);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(GetParam().link, std::filesystem::is_symlink(path));
}

INSTANTIATE_TEST_SUITE_P(Record, RecordUnopenable,
                         ::testing::Values(Unopenable{"MissingDirectory", false, "no/such/dir/record"},
                                           Unopenable{"SymbolicLink", true, "link"}),
                         [](const auto& info) { return std::string(info.param.name); });

#else

using RecordModule = Module;

TEST_F(RecordModule, RecordIsRefusedHere)
{
    Scratch scratch{"velmorvault-record-"};
    const std::string path = scratch.path("record");
    setenv("VELMORVAULT_RECORD", path.c_str(), 1);
    EXPECT_RV(CKR_FUNCTION_FAILED, f->C_Initialize(nullptr));
    unsetenv("VELMORVAULT_RECORD");
    EXPECT_FALSE(std::filesystem::exists(path));
}

#endif

}  // namespace
