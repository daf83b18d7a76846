// SPDX-License-Identifier: MIT
// The module core: the built library's interface, the function list, the
// lifecycle, the entry guard, the trace and the refusing entry points.
#include "module.hpp"
#include "watchdog.hpp"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>
#include <stdexcept>
#include <thread>

using namespace vv;

namespace {

// What the built library exports, the functions it imports and the libraries
// it needs, as the platform's loader sees them.
struct Imports {
    std::set<std::string> functions;
    std::set<std::string> libraries;
};

#ifdef _WIN32

// The DLL's own tables, read from its image where the loader has mapped it.
template <class T>
const T* at(DWORD rva)
{
    // An RVA is an offset from the address where the image is mapped, and a module handle on
    // Windows is that base address. The result is meaningful only if library() is not null, so the
    // callers test that first.
    return reinterpret_cast<const T*>(static_cast<const char*>(library()) + rva);
}

const IMAGE_NT_HEADERS* headers()
{
    // The DOS header sits at RVA 0, and its e_lfanew field holds the offset of the NT headers, so
    // two hops reach them from the base address alone.
    return at<IMAGE_NT_HEADERS>(static_cast<DWORD>(at<IMAGE_DOS_HEADER>(0)->e_lfanew));
}

const IMAGE_DATA_DIRECTORY& directory(int entry)
{
    return headers()->OptionalHeader.DataDirectory[entry];
}

std::set<std::string> exported()
{
    std::set<std::string> out;
    if (library() == nullptr)
        return out;
    // The export directory's name table is an array of RVAs, each leading to a NUL-terminated
    // string, so a name takes two lookups. A function exported by ordinal alone has no entry there
    // and would not show up in the result.
    const auto* dir = at<IMAGE_EXPORT_DIRECTORY>(directory(IMAGE_DIRECTORY_ENTRY_EXPORT).VirtualAddress);
    const auto* names = at<DWORD>(dir->AddressOfNames);
    for (DWORD i = 0; i < dir->NumberOfNames; ++i)
        out.insert(at<char>(names[i]));
    return out;
}

Imports imported()
{
    Imports out;
    if (library() == nullptr)
        return out;
    // The descriptor array carries no count; a descriptor whose Name is zero ends it.
    for (auto* d = at<IMAGE_IMPORT_DESCRIPTOR>(directory(IMAGE_DIRECTORY_ENTRY_IMPORT).VirtualAddress); d->Name != 0;
         ++d) {
        out.libraries.insert(at<char>(d->Name));
        // The walk takes OriginalFirstThunk because the loader overwrites the FirstThunk table
        // with function addresses, while this one still leads to the names. A zero entry ends the
        // table, and an import by ordinal is skipped because it has no name to read.
        for (auto* t = at<IMAGE_THUNK_DATA>(d->OriginalFirstThunk); t->u1.AddressOfData != 0; ++t)
            if (!IMAGE_SNAP_BY_ORDINAL(t->u1.Ordinal))
                out.functions.insert(at<IMAGE_IMPORT_BY_NAME>(static_cast<DWORD>(t->u1.AddressOfData))->Name);
    }
    return out;
}

// The DLL's constant data, its .rdata section.
std::string constantData()
{
    if (library() == nullptr)
        return "";
    // A section name is a fixed field of 8 bytes without a NUL when it is full, hence the bounded
    // compare. As ".rdata" has six characters, its terminator is compared too and a longer name
    // does not match. The string is built from pointer and size, so the NULs inside the section
    // survive.
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(headers());
    for (WORD i = 0; i < headers()->FileHeader.NumberOfSections; ++i, ++section)
        if (std::strncmp(reinterpret_cast<const char*>(section->Name), ".rdata", sizeof section->Name) == 0)
            return std::string(at<char>(section->VirtualAddress), section->Misc.VirtualSize);
    return "";
}

#else

// Returns what the command writes to its standard output, NUL bytes included. The exit status is
// not looked at: a tool that is absent or fails shows only as empty or short output, which is why
// the tests assert that their lists are not empty.
std::string run(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Only text ended by a newline counts, blank lines are dropped and duplicates collapse. For
// "a\n\nb\nc" the result is {a, b}: the empty piece between the two newlines fails end > start,
// and "c" has no newline after it.
std::set<std::string> lines(const std::string& text)
{
    std::set<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        if (end > start)
            out.insert(text.substr(start, end - start));
    return out;
}

const std::string& lib = modulePath();

std::set<std::string> exported()
{
    return lines(run("nm -D --defined-only --format=just-symbols '" + lib + "'"));
}

// The NEEDED entries of the dynamic section: " 0x... (NEEDED)  Shared library: [libc.so.6]".
Imports imported()
{
    Imports out;
    out.functions = lines(run("nm -D --undefined-only --format=just-symbols '" + lib + "'"));
    for (const std::string& line : lines(run("readelf -d '" + lib + "'"))) {
        // Other dynamic entries, such as the SONAME, carry brackets too, so a line without
        // "(NEEDED)" gets npos and is passed over. For "[libc.so.6]" at the end of a line, size -
        // open is 11, and taking off the two brackets leaves the 9 characters of "libc.so.6".
        const std::size_t open = line.find("(NEEDED)") != std::string::npos ? line.find('[') : std::string::npos;
        if (open != std::string::npos && line.back() == ']')
            out.libraries.insert(line.substr(open + 1, line.size() - open - 2));
    }
    return out;
}

std::string constantData()
{
    // The raw bytes of the section come through the pipe unchanged, so the strings in them are
    // still separated by their NULs, as the scan for setting names needs.
    return run("objcopy -O binary --only-section=.rodata '" + lib + "' /dev/stdout");
}

#endif

}  // namespace

// ---- the built library -------------------------------------------------------

TEST(CoreLibrary, ExportsExactlyTheFunctionsAndThePrimitives)
{
    std::set<std::string> expected = {"MD5Init", "MD5Update", "MD5Final", "SHA1Init", "SHA1Update", "SHA1Final"};
    for (const Entry& e : entries())
        expected.insert(e.name);
    // Six digest primitives and 68 entry points make 74. The check is on the expected set itself:
    // a name listed twice would collapse in the set and give a smaller number. The comparison
    // after it fails on an extra export as well as on an absent one.
    ASSERT_EQ(74u, expected.size());
    EXPECT_EQ(expected, exported());
}

TEST(CoreLibrary, ImportsNoAllocator)
{
    const std::set<std::string> imports = imported().functions;
    // An empty list means that the library could not be read; without this stop the loop below
    // would find no forbidden name and pass.
    ASSERT_FALSE(imports.empty());
    // The _Zn and _Zd names are the mangled operators new and delete, with the variants ending in
    // m and j for the two widths of size_t. The __cxa names are here because throwing an exception
    // allocates storage for it.
    for (const char* name : {"malloc", "calloc", "realloc", "free", "posix_memalign", "aligned_alloc", "_Znwm",
                             "_Znwj", "_Znam", "_Znaj", "_ZdlPv", "_ZdaPv", "__cxa_throw", "__cxa_allocate_exception",
                             "_aligned_malloc", "HeapAlloc", "LocalAlloc", "GlobalAlloc", "VirtualAlloc"})
        EXPECT_EQ(0u, imports.count(name)) << name;
}

// MinGW's runtime libraries are DLLs of their own on Windows, beside the C runtime.
TEST(CoreLibrary, NeedsNoStandardCppLibrary)
{
    const std::set<std::string> needed = imported().libraries;
    ASSERT_FALSE(needed.empty());
    // The names are searched for as substrings because the real file names carry version numbers
    // and suffixes, as in libstdc++.so.6.
    for (const std::string& name : needed)
        for (const char* runtime : {"libstdc++", "libgcc_s", "libwinpthread"})
            EXPECT_EQ(std::string::npos, name.find(runtime)) << name;
}

// p11-kit gives the build its PKCS #11 header, nothing the library runs.
TEST(CoreLibrary, NeedsNoP11Kit)
{
    const std::set<std::string> needed = imported().libraries;
    ASSERT_FALSE(needed.empty());
    for (const std::string& name : needed)
        EXPECT_EQ(std::string::npos, name.find("p11-kit")) << name;
}

// The library's constant C strings that could name an environment variable
// (capitals, digits and underscores, ending in a NUL): only its own
// settings may be among them.
TEST(CoreLibrary, NamesNoSettingButItsOwn)
{
    const std::string rodata = constantData();
    ASSERT_FALSE(rodata.empty());
    const auto nameChar = [](char c) { return std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_'; };
    std::set<std::string> names;
    // Each NUL is taken as the end of a string, and the scan walks back from it over name
    // characters. In "\0DEBUG\0" the second NUL is at 6 and start stops at 1, giving "DEBUG". A
    // capital word at the end of a longer text is found too: "set DEBUG" also gives "DEBUG", as a
    // space bounds it.
    for (std::size_t end = rodata.find('\0'); end != std::string::npos; end = rodata.find('\0', end + 1)) {
        std::size_t start = end;
        while (start > 0 && nameChar(rodata[start - 1]))
            --start;
        // Not the tail of a longer word, nor an assembler label such as the
        // ".LC12" that AddressSanitizer's builds keep. One letter between
        // bytes that are no text is the end of a pointer in a table before
        // the string (a DLL's read-only data mixes them), not a word.
        const auto text = [](char c) { return c >= ' ' && c <= '~'; };
        // The walk back stopped at a byte that is no name character, so a letter here is a
        // lower-case one. In the bytes 0x01 'a' "DEBUG" the 'a' follows a byte that is no text and
        // counts as a pointer's end, so DEBUG is kept; in "myDEBUG" the 'y' follows 'm', so the
        // word is dropped.
        const bool pointerEnd = start >= 2 && std::isalnum(static_cast<unsigned char>(rodata[start - 1])) &&
                                !text(rodata[start - 2]);
        const bool bounded = start == 0 || pointerEnd ||
                             (!std::isalnum(static_cast<unsigned char>(rodata[start - 1])) && rodata[start - 1] != '.');
        // The return codes' names are what VELMORVAULT_FAULTS's rv(...) takes.
        const bool code = rodata.compare(start, 4, "CKR_") == 0;
        // Runs under four characters are too short to be told from chance bytes, and the first
        // character must be a capital, which drops runs of digits. The length test comes first, so
        // rodata[start] is read only where the run is not empty.
        if (end - start >= 4 && bounded && !code && std::isupper(static_cast<unsigned char>(rodata[start])))
            names.insert(rodata.substr(start, end - start));
    }
    // Equality works both ways: a new setting must be added here, and one whose name is no longer
    // in the library must be taken out.
    EXPECT_EQ((std::set<std::string>{"DEBUG", "VELMORVAULT_FAULTS", "VELMORVAULT_RECORD", "VELMORVAULT_RW_SESSIONS", "VELMORVAULT_SO_PIN",
                                     "VELMORVAULT_TRACE", "VELMORVAULT_USER_PIN"}),
              names);
}

// ---- the function list -------------------------------------------------------

using CoreModule = Module;

TEST_F(CoreModule, FunctionListIsVersion210InStandardOrder)
{
    EXPECT_EQ(2, f->version.major);
    EXPECT_EQ(10, f->version.minor);
    ASSERT_EQ(68u, entries().size());
    for (std::size_t i = 0; i < entries().size(); ++i) {
        const Entry& e = entries()[i];
        // The i-th entry must lie i pointers after C_Initialize, which ties the order of entries()
        // to the layout of the structure. The checks below then require each slot to hold the very
        // address that the library exports under that name.
        EXPECT_EQ(offsetof(CK_FUNCTION_LIST, C_Initialize) + i * sizeof(void*), e.offset) << e.name;
        ASSERT_NE(nullptr, e.slot(f)) << e.name;
        EXPECT_EQ(symbol(e.name), e.slot(f)) << e.name;
    }
}

TEST_F(CoreModule, FunctionListIsOneStaticTable)
{
    CK_FUNCTION_LIST* again = nullptr;
    ASSERT_RV(CKR_OK, f->C_GetFunctionList(&again));
    EXPECT_EQ(f, again);
    EXPECT_RV(CKR_DATA_INVALID, f->C_GetFunctionList(nullptr));
}

// ---- the entry guard, per class, over all 68 functions ---------------------

TEST_F(CoreModule, BeforeInitializeOnlyTheUnguardedAnswer)
{
    // Functions without a guard need only give some other answer than "not initialised"; those
    // with the inverted guard are left out, since being uninitialised is no error for them.
    // Several ids are tried on the rest to show that the state is checked before the slot or
    // handle.
    for (const Entry& e : entries()) {
        if (e.guard == Guard::none) {
            EXPECT_NE(rvName(CKR_CRYPTOKI_NOT_INITIALIZED), rvName(e.call(f, 0))) << e.name;
        } else if (e.guard != Guard::inverted) {
            for (CK_ULONG id : {0ul, 1ul, 2ul})
                EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, e.call(f, id)) << e.name << " id " << id;
        }
    }
    EXPECT_RV(CKR_NO_EVENT, f->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr));
}

TEST_F(CoreModule, AfterFinalizeEverythingIsUninitializedAgain)
{
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
    CK_SESSION_HANDLE h;
    // The session is left open on purpose, so that C_Finalize meets one. The loop then passes
    // handle 1 or slot 0, ids that are accepted while the library is initialised, so a refusal can
    // come only from the state.
    ASSERT_RV(CKR_OK, f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    ASSERT_RV(CKR_OK, f->C_Finalize(nullptr));
    for (const Entry& e : entries()) {
        if (e.guard == Guard::none || e.guard == Guard::inverted)
            continue;
        EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, e.call(f, e.guard == Guard::session ? 1 : 0)) << e.name;
    }
}

using CoreInitialized = Initialized;

TEST_F(CoreInitialized, InitializedRefusesInitializeAndKeepsTheSession)
{
    CK_SESSION_HANDLE h;
    ASSERT_RV(CKR_OK, f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    const Snapshot before = snapshot(f);
    EXPECT_RV(CKR_CRYPTOKI_ALREADY_INITIALIZED, f->C_Initialize(nullptr));
    CK_C_INITIALIZE_ARGS args = {};
    args.flags = CKF_OS_LOCKING_OK;
    // On an uninitialised library these arguments would get CKR_CANT_LOCK, so this answer shows
    // that the state is checked before the arguments.
    EXPECT_RV(CKR_CRYPTOKI_ALREADY_INITIALIZED, f->C_Initialize(&args));
    EXPECT_EQ(before, snapshot(f));
    // Without this the two snapshots could be equal merely because neither saw a session.
    EXPECT_RV(CKR_OK, before.sessionRv);
}

TEST_F(CoreInitialized, WithNoSessionEverySessionFunctionIsClosed)
{
    const Snapshot before = snapshot(f);
    for (const Entry& e : entries()) {
        if (e.guard != Guard::session)
            continue;
        // While no session is open, the answer is the same for every handle tried, even for 1, the
        // handle a session would have; CKR_SESSION_HANDLE_INVALID is kept for the case where some
        // session is open.
        for (CK_ULONG id : {0ul, 1ul, 7ul, ~0ul})
            EXPECT_RV(CKR_SESSION_CLOSED, e.call(f, id)) << e.name << " handle " << id;
    }
    EXPECT_EQ(before, snapshot(f));
}

TEST_F(CoreInitialized, EverySlotFunctionRefusesAnotherSlot)
{
    const Snapshot before = snapshot(f);
    for (const Entry& e : entries()) {
        if (e.guard != Guard::slot)
            continue;
        // Slot 0 is the only slot, so its neighbours and the largest CK_ULONG stand for all wrong
        // ids.
        for (CK_ULONG id : {1ul, 2ul, ~0ul})
            EXPECT_RV(CKR_SLOT_ID_INVALID, e.call(f, id)) << e.name << " slot " << id;
    }
    EXPECT_EQ(before, snapshot(f));
}

using CoreOpen = Open;

TEST_F(CoreOpen, EverySessionFunctionRefusesAnotherHandle)
{
    const Snapshot before = snapshot(f);
    for (const Entry& e : entries()) {
        if (e.guard != Guard::session)
            continue;
        // Handle 1 is absent because it is the open session's own.
        for (CK_ULONG id : {0ul, 2ul, ~0ul})
            EXPECT_RV(CKR_SESSION_HANDLE_INVALID, e.call(f, id)) << e.name << " handle " << id;
    }
    EXPECT_EQ(before, snapshot(f));
}

// ---- lifecycle ---------------------------------------------------------------

struct InitCase {
    const char* name;
    // True passes a non-null pReserved, which C_Initialize must refuse whatever the other
    // arguments are.
    bool reserved;
    int mutexes;  // bit i: the i-th of Create, Destroy, Lock, Unlock given
    CK_FLAGS flags;
    CK_RV expected;
};

// Built on Module and not on Initialized, because the C_Initialize under test has to be the first
// one.
class InitializeArgs : public Module, public ::testing::WithParamInterface<InitCase> {};

// The cases turn on which callback pointers are set; these stubs only supply something that is not
// null.
CK_RV dummyCreate(void**) { return CKR_OK; }
CK_RV dummyMutex(void*) { return CKR_OK; }

TEST_P(InitializeArgs, AnswerAndResultingState)
{
    const InitCase& c = GetParam();
    CK_C_INITIALIZE_ARGS args = {};
    // The bits pick the callbacks one by one: 15 sets all four, 3 sets Create and Destroy, and 7 =
    // 1 + 2 + 4 leaves out Unlock.
    if (c.mutexes & 1) args.CreateMutex = dummyCreate;
    if (c.mutexes & 2) args.DestroyMutex = dummyMutex;
    if (c.mutexes & 4) args.LockMutex = dummyMutex;
    if (c.mutexes & 8) args.UnlockMutex = dummyMutex;
    args.flags = c.flags;
    int reserved = 0;
    args.pReserved = c.reserved ? &reserved : nullptr;
    EXPECT_RV(c.expected, f->C_Initialize(&args));
    // A refused initialisation leaves the library uninitialised, so a retry
    // without locking (as NSS and GnuTLS make) succeeds.
    EXPECT_RV(c.expected == CKR_OK ? CKR_CRYPTOKI_ALREADY_INITIALIZED : CKR_OK, f->C_Initialize(nullptr));
    // Whichever way the first call went, the second has left the library initialised, so
    // C_Finalize must succeed here, and the next case starts from an uninitialised library.
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
}

// An incomplete set of callbacks (3 or 7) is accepted as if none had been given; all four, or the
// flag for the OS's locks, get CKR_CANT_LOCK. A non-null pReserved is judged first: the last case
// would otherwise answer CKR_CANT_LOCK. The lambda turns each case's name into its test's name, so
// the names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Core, InitializeArgs,
    ::testing::Values(InitCase{"AllZero", false, 0, 0, CKR_OK},
                      InitCase{"CantCreateThreadsIgnored", false, 0, CKF_LIBRARY_CANT_CREATE_OS_THREADS, CKR_OK},
                      InitCase{"AllFourMutexes", false, 15, 0, CKR_CANT_LOCK},
                      InitCase{"OsLocking", false, 0, CKF_OS_LOCKING_OK, CKR_CANT_LOCK},
                      InitCase{"BothLockingModes", false, 15, CKF_OS_LOCKING_OK, CKR_CANT_LOCK},
                      InitCase{"CreateAndDestroyOnly", false, 3, 0, CKR_OK},
                      InitCase{"ThreeOfFour", false, 7, 0, CKR_OK},
                      InitCase{"CreateAndDestroyWithOsLocking", false, 3, CKF_OS_LOCKING_OK, CKR_CANT_LOCK},
                      InitCase{"Reserved", true, 0, 0, CKR_ARGUMENTS_BAD},
                      InitCase{"ReservedBeforeMutexes", true, 15, CKF_OS_LOCKING_OK, CKR_ARGUMENTS_BAD}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreModule, FinalizeNeedsInitializeAndNoReserved)
{
    int reserved = 0;
    // The state is checked before the argument: the same bad pointer gets CKR_ARGUMENTS_BAD only
    // once the library is initialised.
    EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_Finalize(&reserved));
    EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_Finalize(nullptr));
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
    EXPECT_RV(CKR_ARGUMENTS_BAD, f->C_Finalize(&reserved));
    EXPECT_RV(CKR_CRYPTOKI_ALREADY_INITIALIZED, f->C_Initialize(nullptr));  // still initialised
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_Finalize(nullptr));
}

TEST_F(CoreModule, InitializeClosesTheSessionThatFinalizeLeft)
{
    CK_SESSION_HANDLE h;
    CK_SESSION_INFO info;
    // The first round has no earlier session to close; from the second on, handle 1 was open when
    // C_Finalize ran, and the new C_Initialize must not bring it back.
    for (int round = 0; round < 3; ++round) {
        ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
        EXPECT_RV(CKR_SESSION_CLOSED, f->C_GetSessionInfo(1, &info));
        EXPECT_RV(CKR_OK, f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
        ASSERT_RV(CKR_OK, f->C_Finalize(nullptr));
        EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_GetSessionInfo(1, &info));
    }
}

// ---- trace -------------------------------------------------------------------

class Trace : public Module {
protected:
    // The environment belongs to the whole process, so a DEBUG left set would make later tests in
    // the same run print trace lines.
    void TearDown() override { unsetenv("DEBUG"); }
};

using CoreTrace = Trace;

TEST_F(CoreTrace, EveryFunctionPrintsExactlyItsLine)
{
    // An empty value is enough to turn the trace on: what counts is that DEBUG is set, not what it
    // holds.
    setenv("DEBUG", "", 1);
    for (const Entry& e : entries())
        EXPECT_EQ("VelmorVault: " + std::string(e.name) + "()\n",
                  captured([&](CK_FUNCTION_LIST* fl) { e.call(fl, 1); }, f));
}

TEST_F(CoreTrace, NullListPointerIsTracedToo)
{
    setenv("DEBUG", "1", 1);
    const std::string out = captured([](CK_FUNCTION_LIST* fl) { fl->C_GetFunctionList(nullptr); }, f);
    EXPECT_EQ("VelmorVault: C_GetFunctionList()\n", out);
}

TEST_F(CoreTrace, FollowsTheEnvironmentFromCallToCall)
{
    // DEBUG changes between calls in one process, so a library that read it once and kept the
    // answer would fail at the second or third step. The last C_Finalize is refused, and stays
    // silent like the successful calls.
    unsetenv("DEBUG");
    EXPECT_EQ("", captured([](CK_FUNCTION_LIST* fl) { fl->C_Initialize(nullptr); }, f));
    setenv("DEBUG", "", 1);
    EXPECT_EQ("VelmorVault: C_Finalize()\n", captured([](CK_FUNCTION_LIST* fl) { fl->C_Finalize(nullptr); }, f));
    unsetenv("DEBUG");
    EXPECT_EQ("", captured([](CK_FUNCTION_LIST* fl) { fl->C_Finalize(nullptr); }, f));
}

// ---- the refusing entry points -------------------------------------------------

struct Refusal {
    const char* name;
    CK_RV expected;
};

// Open supplies the session, so that the functions guarded by a handle get past their guard and
// give the answer listed for them.
class Refusing : public Open, public ::testing::WithParamInterface<Refusal> {
protected:
    const Entry& entry() const
    {
        for (const Entry& e : entries())
            if (GetParam().name == std::string(e.name))
                return e;
        // A name in the table that matches no entry point ends the test with an exception instead
        // of passing unnoticed.
        throw std::logic_error("no such entry point");
    }
};

TEST_P(Refusing, AnswersItsCodeAndChangesNothing)
{
    const Entry& e = entry();
    const Snapshot before = snapshot(f);
    // Slot 0 and handle 1 are valid, so the guard lets the call through and the code comes from
    // the function itself.
    EXPECT_RV(GetParam().expected, e.call(f, e.guard == Guard::slot ? 0 : 1));
    EXPECT_EQ(before, snapshot(f));
}

TEST_P(Refusing, AnswersTheSameWhileADigestIsActive)
{
    // A fatal failure inside the helper returns only from the helper; the macro also stops this
    // test, which would otherwise go on without an active digest.
    ASSERT_NO_FATAL_FAILURE(digestInProgress(f));
    const Entry& e = entry();
    // Taken after the digest has begun, so the comparison below is against the state with the
    // operation in progress.
    const Snapshot before = snapshot(f);
    EXPECT_RV(GetParam().expected, e.call(f, e.guard == Guard::slot ? 0 : 1));
    EXPECT_EQ(before, snapshot(f));
}

constexpr CK_RV notInit = CKR_OPERATION_NOT_INITIALIZED;

// The functions that would start an operation refuse, so those that continue or finish one find
// nothing started and answer CKR_OPERATION_NOT_INITIALIZED. Each row runs through both tests
// above, once with and once without a digest in progress.
INSTANTIATE_TEST_SUITE_P(
    Core, Refusing,
    ::testing::Values(Refusal{"C_InitToken", CKR_TOKEN_WRITE_PROTECTED}, Refusal{"C_EncryptInit", CKR_MECHANISM_INVALID},
                      Refusal{"C_Encrypt", notInit}, Refusal{"C_EncryptUpdate", notInit},
                      Refusal{"C_EncryptFinal", notInit}, Refusal{"C_DecryptInit", CKR_MECHANISM_INVALID},
                      Refusal{"C_Decrypt", notInit}, Refusal{"C_DecryptUpdate", notInit},
                      Refusal{"C_DecryptFinal", notInit}, Refusal{"C_SignInit", CKR_MECHANISM_INVALID},
                      Refusal{"C_Sign", notInit}, Refusal{"C_SignUpdate", notInit}, Refusal{"C_SignFinal", notInit},
                      Refusal{"C_SignRecoverInit", CKR_FUNCTION_NOT_SUPPORTED}, Refusal{"C_SignRecover", notInit},
                      Refusal{"C_VerifyInit", CKR_FUNCTION_NOT_SUPPORTED}, Refusal{"C_Verify", notInit},
                      Refusal{"C_VerifyUpdate", notInit}, Refusal{"C_VerifyFinal", notInit},
                      Refusal{"C_VerifyRecoverInit", CKR_FUNCTION_NOT_SUPPORTED},
                      Refusal{"C_VerifyRecover", notInit}, Refusal{"C_DigestEncryptUpdate", notInit},
                      Refusal{"C_DecryptDigestUpdate", notInit}, Refusal{"C_SignEncryptUpdate", notInit},
                      Refusal{"C_DecryptVerifyUpdate", notInit}, Refusal{"C_GenerateKey", CKR_MECHANISM_INVALID},
                      Refusal{"C_GenerateKeyPair", CKR_MECHANISM_INVALID}, Refusal{"C_WrapKey", CKR_MECHANISM_INVALID},
                      Refusal{"C_UnwrapKey", CKR_MECHANISM_INVALID}, Refusal{"C_DeriveKey", CKR_MECHANISM_INVALID},
                      Refusal{"C_GetFunctionStatus", CKR_FUNCTION_NOT_PARALLEL},
                      Refusal{"C_CancelFunction", CKR_FUNCTION_NOT_PARALLEL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreOpen, RefusedCallsWriteNothingThroughTheirPointers)
{
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    EXPECT_RV(CKR_MECHANISM_INVALID, f->C_EncryptInit(1, &mech, 1));
    // A null mechanism gets the same answer as a real one, so callers cannot count on
    // CKR_ARGUMENTS_BAD here.
    EXPECT_RV(CKR_MECHANISM_INVALID, f->C_EncryptInit(1, nullptr, 1));
    unsigned char out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // An arbitrary value that must still be there after the call; the 77 and 88 below serve the
    // same purpose for the key handles.
    CK_ULONG outlen = 1234;
    EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, f->C_Encrypt(1, out, sizeof out, out, &outlen));
    EXPECT_EQ(1234u, outlen);
    CK_OBJECT_HANDLE pub = 77, priv = 88;
    EXPECT_RV(CKR_MECHANISM_INVALID, f->C_GenerateKeyPair(1, &mech, nullptr, 0, nullptr, 0, &pub, &priv));
    EXPECT_EQ(77u, pub);
    EXPECT_EQ(88u, priv);
    unsigned char pin[] = "whatever";
    EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED, f->C_InitToken(0, pin, 8, pin));
    // The slot is checked before the write protection, so a wrong slot does not get
    // CKR_TOKEN_WRITE_PROTECTED.
    EXPECT_RV(CKR_SLOT_ID_INVALID, f->C_InitToken(1, pin, 8, pin));
}

TEST_F(CoreInitialized, InitTokenNeedsNoSession)
{
    EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED, f->C_InitToken(0, nullptr, 0, nullptr));
    // With a session open these two answer CKR_MECHANISM_INVALID and CKR_FUNCTION_NOT_PARALLEL;
    // without one the guard answers first.
    EXPECT_RV(CKR_SESSION_CLOSED, f->C_SignInit(1, nullptr, 0));
    EXPECT_RV(CKR_SESSION_CLOSED, f->C_GetFunctionStatus(1));
}

// ---- waiting for a slot event ------------------------------------------------

TEST_F(CoreModule, WaitWithoutBlockingHasNoEventInEveryState)
{
    // No event is ever reported, so the variable must keep its 42 through all three calls.
    CK_SLOT_ID slot = 42;
    EXPECT_RV(CKR_NO_EVENT, f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
    EXPECT_RV(CKR_NO_EVENT, f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    ASSERT_RV(CKR_OK, f->C_Finalize(nullptr));
    EXPECT_RV(CKR_NO_EVENT, f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    EXPECT_EQ(42u, slot);
}

// Nothing could ever end a wait that begins while the library is not
// initialised: it answers at once, in both states that are not initialised.
// The watchdog ends the process if the wait sleeps instead.
TEST_F(CoreModule, BlockingWaitWhileNotInitializedAnswersAtOnce)
{
    // The guard object lives until the end of the test, so it covers both blocking calls, before
    // the first C_Initialize and after C_Finalize.
    const Watchdog watch("C_WaitForSlotEvent slept while not initialised");
    CK_SLOT_ID slot = 42;
    setenv("DEBUG", "", 1);
    const std::string before =
        captured([&](CK_FUNCTION_LIST* l) { EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, l->C_WaitForSlotEvent(0, &slot, nullptr)); }, f);
    unsetenv("DEBUG");
    EXPECT_EQ("VelmorVault: C_WaitForSlotEvent()\n", before) << "the trace line first";
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
    ASSERT_RV(CKR_OK, f->C_Finalize(nullptr));
    EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, f->C_WaitForSlotEvent(0, &slot, nullptr)) << "after C_Finalize";
    EXPECT_EQ(42u, slot);
}

TEST_F(CoreInitialized, BlockingWaitSleepsUntilFinalize)
{
    // This flag is atomic because the main thread reads it while the waiter may still be running.
    // The plain rv and cpu are read only after join(), which orders the waiter's writes before
    // those reads.
    std::atomic<bool> returned{false};
    CK_RV rv = CKR_OK;
    CK_SLOT_ID slot = 42;
    double cpu = 0;
    std::thread waiter([&] {
        timespec a, b;
        // This clock counts only the processor time of the calling thread. A sleeping wait adds
        // almost nothing to it, while one that spun through the half second below would come near
        // 0.5 and fail the limit of 0.2.
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        rv = f->C_WaitForSlotEvent(0, &slot, nullptr);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        // The nanosecond difference may be negative, and the sum still comes out right: from 0 s
        // 900000000 ns to 1 s 100000000 ns it is 1 - 0.8 = 0.2 seconds.
        cpu = static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
        returned = true;
    });
    // Gives the waiter time to enter the call and fall asleep; the check after it shows that the
    // wait did not return by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(returned.load());
    // This call is what ends the wait: the sleeper wakes, finds the library no longer initialised
    // and returns that code. If it did not wake, join() would block for good.
    ASSERT_RV(CKR_OK, f->C_Finalize(nullptr));
    waiter.join();
    EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, rv);
    EXPECT_EQ(42u, slot);
    EXPECT_LT(cpu, 0.2) << "the wait spun instead of sleeping";
    ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));  // for the fixture's TearDown
}
