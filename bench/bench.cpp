// SPDX-License-Identifier: MIT
// VelmorVault, its front (libvelmorvault-mt) and SoftHSM2 beside OpenSSL, in one
// process: digest throughput by message size, multi-part digesting, the
// informational calls, threads on the front, and thread rows (the front, SoftHSM2 and
// OpenSSL at 1, 2, 4, 8 threads and the cores this process may use, each thread pinned
// to its own core and in a session of its own). The tokens are loaded with dlopen
// and called through their function lists, as an application does. The record is
// Google Benchmark's own JSON (--benchmark_out); bench/report.py makes the report.
//
// SoftHSM2 is used only when SOFTHSM2_CONF is set (scripts/bench.sh points it at a
// token of its own, labelled "bench", user PIN 1234), so a real token is never
// touched; its rows are left out when it cannot be loaded (a 32-bit build).
// Each SHA-1 block function that the CPU runs is also measured alone, on 1 MiB; run
// OpenSSL's own non-SHA-NI code beside them with OPENSSL_ia32cap=:~0x20000000.
#include <p11-kit/pkcs11.h>

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>  // environ
#include <openssl/evp.h>

#include "sha1-blocks.hpp"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Token {
    const char* name;
    CK_FUNCTION_LIST* f = nullptr;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE data = 0;  // a public data object, 0 if there is none
    std::string problem;        // why the token is not there
};

Token velmorvault{"VelmorVault", nullptr, 0, 0, 0, {}};
Token front{"VelmorVault-mt", nullptr, 0, 0, 0, {}};
Token softhsm{"SoftHSM2", nullptr, 0, 0, 0, {}};
// A second copy of the module with the record of calls on: what a call costs
// while VELMORVAULT_RECORD names a file (one open, write and close a call).
Token recorded{"VelmorVault+record", nullptr, 0, 0, 0, {}};

constexpr CK_ULONG megabyte = 1 << 20;
constexpr CK_ULONG piece = 4096;
constexpr CK_ULONG sizes[] = {16, 64, 256, 1024, 4096, 16384, 65536, 262144, megabyte};
alignas(64) unsigned char message[megabyte];

// As a threaded application asks; SoftHSM2 takes no locks without it.
CK_C_INITIALIZE_ARGS oslocking = {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};

CK_OBJECT_CLASS dataclass = CKO_DATA;
CK_ATTRIBUTE findtemplate[] = {{CKA_CLASS, &dataclass, sizeof dataclass}};

std::string rvText(const char* call, CK_RV rv)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s: 0x%lX", call, static_cast<unsigned long>(rv));
    return text;
}

CK_FUNCTION_LIST* load(const char* path, std::string& problem)
{
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        problem = dlerror();
        return nullptr;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST* list = nullptr;
    if (get == nullptr || get(&list) != CKR_OK) {
        problem = std::string(path) + " has no function list";
        return nullptr;
    }
    return list;
}

CK_OBJECT_HANDLE findData(Token& t)
{
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    if (t.f->C_FindObjectsInit(t.session, findtemplate, 1) != CKR_OK)
        return 0;
    if (t.f->C_FindObjects(t.session, &h, 1, &n) != CKR_OK)
        n = 0;
    t.f->C_FindObjectsFinal(t.session);
    return n == 1 ? h : 0;
}

// The module, or the front with the OS's locking, as a threaded application asks.
void openVelmorVault(Token& t, const char* path, CK_C_INITIALIZE_ARGS* args)
{
    if ((t.f = load(path, t.problem)) == nullptr)
        return;
    if (CK_RV rv = t.f->C_Initialize(args); rv != CKR_OK) {
        t.problem = rvText("C_Initialize", rv);
        t.f = nullptr;
        return;
    }
    if (CK_RV rv = t.f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &t.session); rv != CKR_OK) {
        t.problem = rvText("C_OpenSession", rv);
        t.f = nullptr;
        return;
    }
    t.data = findData(t);
}

// A public token object like the module's data object, made on the bench token.
void openSoftHsm()
{
    Token& t = softhsm;
    if (std::getenv("SOFTHSM2_CONF") == nullptr) {
        t.problem = "SOFTHSM2_CONF is not set";
        return;
    }
    const char* path = std::getenv("SOFTHSM2_LIB");
    if ((t.f = load(path != nullptr ? path : "/usr/lib/softhsm/libsofthsm2.so", t.problem)) == nullptr)
        return;
    auto fail = [&t](const char* call, CK_RV rv) {
        t.problem = rvText(call, rv);
        t.f = nullptr;
    };
    if (CK_RV rv = t.f->C_Initialize(&oslocking); rv != CKR_OK)
        return fail("C_Initialize", rv);
    CK_SLOT_ID slots[16];
    CK_ULONG count = 16;
    if (CK_RV rv = t.f->C_GetSlotList(CK_TRUE, slots, &count); rv != CKR_OK)
        return fail("C_GetSlotList", rv);
    bool found = false;
    for (CK_ULONG i = 0; i < count && !found; ++i) {
        CK_TOKEN_INFO info;
        if (t.f->C_GetTokenInfo(slots[i], &info) == CKR_OK && std::memcmp(info.label, "bench ", 6) == 0) {
            t.slot = slots[i];
            found = true;
        }
    }
    if (!found) {
        t.problem = "no token labelled \"bench\"";
        t.f = nullptr;
        return;
    }
    if (CK_RV rv = t.f->C_OpenSession(t.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &t.session);
        rv != CKR_OK)
        return fail("C_OpenSession", rv);
    CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
    if (CK_RV rv = t.f->C_Login(t.session, CKU_USER, pin, sizeof pin); rv != CKR_OK)
        return fail("C_Login", rv);
    if ((t.data = findData(t)) != 0)
        return;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    char label[] = "A data object";
    char application[] = "An Application";
    unsigned char value[] = {0xca, 0xfe, 0xba, 0xbe, 0xde, 0xad, 0xbe, 0xef};
    CK_ATTRIBUTE object[] = {
        {CKA_CLASS, &dataclass, sizeof dataclass}, {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &no, sizeof no},             {CKA_LABEL, label, sizeof label},
        {CKA_APPLICATION, application, sizeof application}, {CKA_VALUE, value, sizeof value},
    };
    if (CK_RV rv = t.f->C_CreateObject(t.session, object, std::size(object), &t.data); rv != CKR_OK)
        return fail("C_CreateObject", rv);
}

bool ready(benchmark::State& state, const Token& t, bool needsObject = false)
{
    if (t.f == nullptr) {
        state.SkipWithError((std::string(t.name) + " is not available: " + t.problem).c_str());
        return false;
    }
    if (needsObject && t.data == 0) {
        state.SkipWithError((std::string(t.name) + " has no data object to read or find").c_str());
        return false;
    }
    return true;
}

bool ok(benchmark::State& state, const char* call, CK_RV rv)
{
    if (rv == CKR_OK)
        return true;
    state.SkipWithError(rvText(call, rv).c_str());
    return false;
}

// ---- digests ----------------------------------------------------------------------

void digestOnePart(benchmark::State& state, Token* t, CK_MECHANISM_TYPE type, CK_ULONG n)
{
    if (!ready(state, *t))
        return;
    CK_MECHANISM mechanism = {type, nullptr, 0};
    unsigned char digest[20];
    for (auto _ : state) {
        CK_ULONG length = sizeof digest;
        if (!ok(state, "C_DigestInit", t->f->C_DigestInit(t->session, &mechanism)) ||
            !ok(state, "C_Digest", t->f->C_Digest(t->session, message, n, digest, &length)))
            break;
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

void digestInPieces(benchmark::State& state, Token* t, CK_MECHANISM_TYPE type, CK_ULONG n)
{
    if (!ready(state, *t))
        return;
    CK_MECHANISM mechanism = {type, nullptr, 0};
    unsigned char digest[20];
    for (auto _ : state) {
        if (!ok(state, "C_DigestInit", t->f->C_DigestInit(t->session, &mechanism)))
            break;
        for (CK_ULONG at = 0; at < n; at += piece)
            if (!ok(state, "C_DigestUpdate", t->f->C_DigestUpdate(t->session, message + at, std::min(piece, n - at))))
                return;
        CK_ULONG length = sizeof digest;
        if (!ok(state, "C_DigestFinal", t->f->C_DigestFinal(t->session, digest, &length)))
            break;
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

// OpenSSL at its best: the digest fetched once and one context reused.
void digestOpenSsl(benchmark::State& state, const char* algorithm, CK_ULONG n)
{
    EVP_MD* md = EVP_MD_fetch(nullptr, algorithm, nullptr);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        if (EVP_DigestInit_ex(context, md, nullptr) != 1 || EVP_DigestUpdate(context, message, n) != 1 ||
            EVP_DigestFinal_ex(context, digest, &length) != 1) {
            state.SkipWithError("OpenSSL digest failed");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
    EVP_MD_CTX_free(context);
    EVP_MD_free(md);
}

// Each block function straight on the message's blocks, as the digest calls it.
void sha1Blocks(benchmark::State& state, Sha1Blocks* blocks)
{
    uint32_t chain[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    for (auto _ : state) {
        blocks(chain, message, megabyte / 64);
        benchmark::DoNotOptimize(chain);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(megabyte));
}

// ---- informational calls ----------------------------------------------------------

// Times call() until it fails; what it writes is kept from the optimiser.
template <class Result, class Call>
void repeat(benchmark::State& state, const Token& t, bool needsObject, const char* name, Result& result, Call call)
{
    if (!ready(state, t, needsObject))
        return;
    for (auto _ : state) {
        if (!ok(state, name, call()))
            break;
        benchmark::DoNotOptimize(result);
    }
}

void getInfo(benchmark::State& state, Token* t)
{
    CK_INFO info;
    repeat(state, *t, false, "C_GetInfo", info, [&] { return t->f->C_GetInfo(&info); });
}

void getSlotInfo(benchmark::State& state, Token* t)
{
    CK_SLOT_INFO info;
    repeat(state, *t, false, "C_GetSlotInfo", info, [&] { return t->f->C_GetSlotInfo(t->slot, &info); });
}

void getTokenInfo(benchmark::State& state, Token* t)
{
    CK_TOKEN_INFO info;
    repeat(state, *t, false, "C_GetTokenInfo", info, [&] { return t->f->C_GetTokenInfo(t->slot, &info); });
}

void getSessionInfo(benchmark::State& state, Token* t)
{
    CK_SESSION_INFO info;
    repeat(state, *t, false, "C_GetSessionInfo", info, [&] { return t->f->C_GetSessionInfo(t->session, &info); });
}

void getMechanismInfo(benchmark::State& state, Token* t)
{
    CK_MECHANISM_INFO info;
    repeat(state, *t, false, "C_GetMechanismInfo", info,
           [&] { return t->f->C_GetMechanismInfo(t->slot, CKM_SHA_1, &info); });
}

void getAttributeValue(benchmark::State& state, Token* t)
{
    CK_OBJECT_CLASS cls;
    char label[32];
    CK_ATTRIBUTE records[2];
    repeat(state, *t, true, "C_GetAttributeValue", records, [&] {
        records[0] = {CKA_CLASS, &cls, sizeof cls};
        records[1] = {CKA_LABEL, label, sizeof label};
        return t->f->C_GetAttributeValue(t->session, t->data, records, std::size(records));
    });
}

void findCycle(benchmark::State& state, Token* t)
{
    CK_OBJECT_HANDLE found[4];
    repeat(state, *t, true, "the find cycle", found, [&] {
        CK_ULONG n = 0;
        CK_RV rv = t->f->C_FindObjectsInit(t->session, findtemplate, 1);
        if (rv == CKR_OK)
            rv = t->f->C_FindObjects(t->session, found, std::size(found), &n);
        if (rv == CKR_OK)
            rv = t->f->C_FindObjectsFinal(t->session);
        return rv;
    });
}

void generateRandom(benchmark::State& state, Token* t)
{
    unsigned char bytes[32];
    repeat(state, *t, false, "C_GenerateRandom", bytes,
           [&] { return t->f->C_GenerateRandom(t->session, bytes, sizeof bytes); });
}

// The lookup of DEBUG that every call of the module makes first, alone, in the
// same environment: the floor under every call's time.
void lookupDebug(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(std::getenv("DEBUG"));
}

// ---- threads on the front ----------------------------------------------------------

// Each thread digests in a session of its own, opened with its digest begun before
// the threads start, so that only the pieces are timed.
constexpr int maxthreads = 8;
CK_SESSION_HANDLE threadsessions[maxthreads];
std::string threadproblem;

template <CK_MECHANISM_TYPE type>
void openThreadSessions(const benchmark::State& state)
{
    Token& t = front;
    threadproblem.clear();
    CK_MECHANISM mechanism = {type, nullptr, 0};
    for (int i = 0; t.f != nullptr && i < state.threads() && threadproblem.empty(); ++i) {
        CK_SESSION_HANDLE& h = threadsessions[i];
        if (CK_RV rv = t.f->C_OpenSession(t.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h); rv != CKR_OK)
            threadproblem = rvText("C_OpenSession", rv);
        else if (rv = t.f->C_DigestInit(h, &mechanism); rv != CKR_OK)
            threadproblem = rvText("C_DigestInit", rv);
    }
}

void closeThreadSessions(const benchmark::State& state)
{
    for (int i = 0; front.f != nullptr && i < state.threads(); ++i)
        (void)front.f->C_CloseSession(threadsessions[i]);
}

void digestThreads(benchmark::State& state)
{
    if (!ready(state, front))
        return;
    if (!threadproblem.empty()) {
        state.SkipWithError(threadproblem.c_str());
        return;
    }
    const CK_SESSION_HANDLE h = threadsessions[state.thread_index()];
    for (auto _ : state)
        if (!ok(state, "C_DigestUpdate", front.f->C_DigestUpdate(h, message, piece)))
            break;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(piece));
}

// ---- thread rows -------------------------------------------------------------------

// One Google Benchmark iteration of a thread row is one window: the threads start
// together, each works until `window` has passed on its clock, and the window ends
// when the last one stops. Every thread reports that window's wall time as its
// manual time, so the bytes or calls of all threads over it are the aggregate even
// when a lock lets one thread run while the others wait (with real time, Google
// Benchmark would average each thread's time to finish its own iterations). Every
// thread gets the same iteration count, so fairness is counted within each window.
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds thread_window{100};

// The cores this process may run on, as it started: thread i runs on cores[i].
std::vector<std::size_t> cores;

// What each thread leaves for the others; read only after a barrier.
struct alignas(64) Slot {
    std::string problem;
    Clock::time_point start, stop;
    int64_t done = 0;  // operations completed in this window
};
std::vector<Slot> slots;  // one per core
std::optional<std::barrier<>> together;

enum class Work { digest, pieces, tokenInfo, sessionInfo, attribute, random };

struct ThreadRow {
    const char* name;       // in the record: Threads/<name>/<library>/manual_time/threads:<n>
    Work work;
    const char* algorithm;  // as OpenSSL fetches it; nullptr for the other calls
    CK_MECHANISM_TYPE type;
    CK_ULONG n;             // bytes digested per operation
};
constexpr ThreadRow threadrows[] = {
    {"SHA1/1048576", Work::digest, "SHA1", CKM_SHA_1, megabyte},
    {"MD5/1048576", Work::digest, "MD5", CKM_MD5, megabyte},
    {"SHA1In4KiBPieces/1048576", Work::pieces, "SHA1", CKM_SHA_1, megabyte},
    {"SHA1/64", Work::digest, "SHA1", CKM_SHA_1, 64},
    {"MD5/64", Work::digest, "MD5", CKM_MD5, 64},
    {"C_GetTokenInfo", Work::tokenInfo, nullptr, 0, 0},
    {"C_GetSessionInfo", Work::sessionInfo, nullptr, 0, 0},
    {"C_GetAttributeValue", Work::attribute, nullptr, 0, 0},
    {"C_GenerateRandom", Work::random, nullptr, 0, 0},
};

// Pins the calling thread to some cores while it lives, then gives back the affinity
// it had: Google Benchmark runs thread 0 on the main thread, which runs every row.
class Pin {
public:
    explicit Pin(std::initializer_list<std::size_t> some)
    {
        saved = pthread_getaffinity_np(pthread_self(), sizeof before, &before) == 0;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (std::size_t core : some)
            CPU_SET(core, &set);
        pinned = saved && pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
    }
    ~Pin()
    {
        if (saved)
            (void)pthread_setaffinity_np(pthread_self(), sizeof before, &before);
    }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    bool pinned = false;

private:
    cpu_set_t before;
    bool saved = false;
};

// One thread's work on one library: a session of its own, or for OpenSSL (no
// token) one context reused.
class Worker {
public:
    Worker(const ThreadRow& row, Token* t) : row(row), t(t)
    {
        if (row.algorithm != nullptr) {
            md = EVP_MD_fetch(nullptr, row.algorithm, nullptr);
            unsigned int length = 0;
            if (md == nullptr || EVP_Digest(message, row.n, reference, &length, md, nullptr) != 1)
                problem = "OpenSSL cannot digest with " + std::string(row.algorithm);
            referencelength = length;
        }
        if (t == nullptr)
            context = EVP_MD_CTX_new();
        else if (CK_RV rv = t->f->C_OpenSession(t->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
                 rv != CKR_OK)
            problem = rvText("C_OpenSession", rv);
        else
            opened = true;
    }
    ~Worker()
    {
        if (opened)
            (void)t->f->C_CloseSession(session);
        EVP_MD_CTX_free(context);
        EVP_MD_free(md);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // One operation; on failure false, with the problem said.
    bool once()
    {
        switch (row.work) {
        case Work::digest:
        case Work::pieces:
            return t != nullptr ? digestOnToken() : digestOpenSsl();
        case Work::tokenInfo: {
            CK_TOKEN_INFO info;
            return call("C_GetTokenInfo", t->f->C_GetTokenInfo(t->slot, &info), info);
        }
        case Work::sessionInfo: {
            CK_SESSION_INFO info;
            return call("C_GetSessionInfo", t->f->C_GetSessionInfo(session, &info), info);
        }
        case Work::attribute: {
            CK_OBJECT_CLASS cls;
            CK_ATTRIBUTE record = {CKA_CLASS, &cls, sizeof cls};
            return call("C_GetAttributeValue", t->f->C_GetAttributeValue(session, t->data, &record, 1), cls);
        }
        case Work::random:
            return call("C_GenerateRandom", t->f->C_GenerateRandom(session, digest, 32), digest);
        }
        return false;
    }

    // The last digest made is OpenSSL's one-shot digest of the same bytes.
    bool matches() const
    {
        return row.algorithm == nullptr ||
               (length == referencelength && std::memcmp(digest, reference, referencelength) == 0);
    }

    std::string problem;

private:
    template <class... Results>
    bool call(const char* name, CK_RV rv, Results&... results)
    {
        (benchmark::DoNotOptimize(results), ...);
        if (rv == CKR_OK)
            return true;
        problem = rvText(name, rv);
        return false;
    }

    CK_ULONG step() const { return row.work == Work::pieces ? piece : row.n; }

    bool digestOnToken()
    {
        CK_MECHANISM mechanism = {row.type, nullptr, 0};
        length = sizeof digest;
        if (!call("C_DigestInit", t->f->C_DigestInit(session, &mechanism)))
            return false;
        if (row.work == Work::digest)
            return call("C_Digest", t->f->C_Digest(session, message, row.n, digest, &length), digest);
        for (CK_ULONG at = 0; at < row.n; at += piece)
            if (!call("C_DigestUpdate", t->f->C_DigestUpdate(session, message + at, std::min(piece, row.n - at))))
                return false;
        return call("C_DigestFinal", t->f->C_DigestFinal(session, digest, &length), digest);
    }

    bool digestOpenSsl()
    {
        bool fine = EVP_DigestInit_ex(context, md, nullptr) == 1;
        for (CK_ULONG at = 0; fine && at < row.n; at += step())
            fine = EVP_DigestUpdate(context, message + at, std::min(step(), row.n - at)) == 1;
        unsigned int made = 0;
        fine = fine && EVP_DigestFinal_ex(context, digest, &made) == 1;
        length = made;
        benchmark::DoNotOptimize(digest);
        if (!fine)
            problem = "OpenSSL digest failed";
        return fine;
    }

    const ThreadRow& row;
    Token* t;
    CK_SESSION_HANDLE session = 0;
    bool opened = false;
    EVP_MD* md = nullptr;
    EVP_MD_CTX* context = nullptr;
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    CK_ULONG length = 0;
    unsigned char reference[EVP_MAX_MD_SIZE] = {};
    CK_ULONG referencelength = 0;
};

const Slot* firstProblem(std::size_t threads)
{
    for (std::size_t i = 0; i < threads; ++i)
        if (!slots[i].problem.empty())
            return &slots[i];
    return nullptr;
}

// This thread's slot in a thread row, its problem cleared; thread 0 makes the barrier.
Slot& joinRow(const benchmark::State& state)
{
    if (state.thread_index() == 0)
        together.emplace(state.threads());
    Slot& mine = slots[static_cast<std::size_t>(state.thread_index())];
    mine.problem.clear();
    return mine;
}

// Runs a thread row's windows in thread `mine`: window(deadline) is this thread's
// work in one, started at mine.start and answering its operations (a problem said
// in mine.problem); after each window, once every thread has finished it,
// after(). Answers this thread's operations over the run.
template <class Window, class After>
int64_t inWindows(benchmark::State& state, Slot& mine, std::size_t threads, Window window, After after)
{
    int64_t mine_done = 0;
    bool begun = false;
    for (auto _ : state) {
        // Problems met before the loop are seen by every thread after its start barrier.
        if (const Slot* bad = begun ? nullptr : firstProblem(threads)) {
            state.SkipWithError(bad->problem.c_str());
            break;
        }
        begun = true;
        together->arrive_and_wait();
        mine.start = Clock::now();
        const int64_t done = window(mine.start + thread_window);
        mine.stop = Clock::now();
        mine.done = done;
        together->arrive_and_wait();
        if (const Slot* bad = firstProblem(threads)) {
            state.SkipWithError(bad->problem.c_str());
            break;
        }
        Clock::time_point first = mine.start, last = mine.stop;
        for (std::size_t k = 0; k < threads; ++k) {
            first = std::min(first, slots[k].start);
            last = std::max(last, slots[k].stop);
        }
        state.SetIterationTime(std::chrono::duration<double>(last - first).count());
        mine_done += done;
        after();
    }
    return mine_done;
}

// One thread of a thread row (t null: OpenSSL). Thread 0 publishes the fewest
// operations any thread completed in one window, the mean per thread and window, and
// their ratio; Google Benchmark sums counters over threads, and the others set none.
void threadRow(benchmark::State& state, const ThreadRow* row, Token* t)
{
    if (t != nullptr && !ready(state, *t, row->work == Work::attribute))
        return;
    const auto i = static_cast<std::size_t>(state.thread_index());
    const auto threads = static_cast<std::size_t>(state.threads());
    Slot& mine = joinRow(state);
    const Pin pin({cores[i]});
    Worker worker(*row, t);
    if (!pin.pinned)
        mine.problem = "thread " + std::to_string(i) + " cannot be pinned to core " + std::to_string(cores[i]);
    else
        mine.problem = worker.problem;

    int64_t fewest = INT64_MAX, total = 0, windows = 0;
    const int64_t mine_done = inWindows(
        state, mine, threads,
        [&](Clock::time_point deadline) {
            int64_t done = 0;
            for (int64_t look = 1;;) {
                if (!worker.once()) {
                    mine.problem = worker.problem;
                    break;
                }
                if (++done == look) {
                    const Clock::time_point now = Clock::now();
                    if (now >= deadline)
                        break;
                    // About one look at the clock per 10 µs at this thread's pace so far.
                    const Clock::duration spent = std::max(now - mine.start, Clock::duration(1));
                    look = done + std::max<int64_t>(1, done * std::chrono::nanoseconds(10000) / spent);
                }
            }
            if (mine.problem.empty() && !worker.matches())
                mine.problem = std::string(t != nullptr ? t->name : "OpenSSL") + "'s digest in thread " +
                               std::to_string(i) + " is not OpenSSL's one-shot digest";
            return done;
        },
        [&] {
            ++windows;
            for (std::size_t k = 0; i == 0 && k < threads; ++k) {
                fewest = std::min(fewest, slots[k].done);
                total += slots[k].done;
            }
        });
    if (row->algorithm != nullptr)
        state.SetBytesProcessed(mine_done * static_cast<int64_t>(row->n));
    else
        state.SetItemsProcessed(mine_done);
    if (i == 0 && total > 0) {
        const double mean = static_cast<double>(total) / static_cast<double>(windows * state.threads());
        state.counters["min_per_thread"] = static_cast<double>(fewest);
        state.counters["mean_per_thread"] = mean;
        state.counters["min_over_mean"] = static_cast<double>(fewest) / mean;
    }
}

// ---- oversubscribed rows -----------------------------------------------------------

// More threads than cores: 2 and 16 threads, all allowed on the same two cores and
// left to the scheduler there, with the front's own locks or with the application's
// plain mutexes (a pthread mutex for every CreateMutex). Each row reports the calls of
// all threads per second of wall time (in windows, as the thread rows), the longest one
// call took (worst_wait_ms) and the fewest calls of any thread over the run against the
// mean (min_over_mean_run). A lock that hands itself to a preempted thread, or that
// wakes the wrong sleepers, makes every call behind it wait for the scheduler.
constexpr int oversubscribed = 16;

CK_RV createPlain(CK_VOID_PTR_PTR mutex)
{
    auto* m = new pthread_mutex_t;
    (void)pthread_mutex_init(m, nullptr);
    *mutex = m;
    return CKR_OK;
}
CK_RV destroyPlain(CK_VOID_PTR mutex)
{
    (void)pthread_mutex_destroy(static_cast<pthread_mutex_t*>(mutex));
    delete static_cast<pthread_mutex_t*>(mutex);
    return CKR_OK;
}
CK_RV lockPlain(CK_VOID_PTR mutex)
{
    return pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex)) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}
CK_RV unlockPlain(CK_VOID_PTR mutex)
{
    return pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}
CK_C_INITIALIZE_ARGS plainmutexes = {createPlain, destroyPlain, lockPlain, unlockPlain, 0, nullptr};

// A schedule that names a site the rows never call: every call still counts itself
// under the schedule's lock.
constexpr const char* elsewhere = "C_DigestFinal=@1000000000 rv(CKR_DEVICE_ERROR)";

enum class Busy { shared, openClose, scheduled };
enum class Locks { front, plain };

// The front made again with other locks and schedule; its main session with it.
void reinitialize(CK_C_INITIALIZE_ARGS* args, const char* faults)
{
    Token& t = front;
    if (t.f == nullptr)
        return;
    (void)t.f->C_Finalize(nullptr);
    if (faults != nullptr)
        (void)setenv("VELMORVAULT_FAULTS", faults, 1);
    else
        (void)unsetenv("VELMORVAULT_FAULTS");
    CK_RV rv = t.f->C_Initialize(args);
    if (rv == CKR_OK)
        rv = t.f->C_OpenSession(t.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &t.session);
    if (rv != CKR_OK) {
        t.problem = rvText("reinitializing the front", rv);
        t.f = nullptr;
        return;
    }
    t.data = findData(t);
}
template <Locks locks, Busy busy>
void setUpOversubscribed(const benchmark::State&)
{
    reinitialize(locks == Locks::plain ? &plainmutexes : &oslocking, busy == Busy::scheduled ? elsewhere : nullptr);
}
void tearDownOversubscribed(const benchmark::State&)
{
    reinitialize(&oslocking, nullptr);
}

struct alignas(64) Waits {
    Clock::duration worst{};
};
std::vector<Waits> waits;  // one per thread, read by thread 0 after a barrier

void oversubscribedRow(benchmark::State& state, Busy busy)
{
    if (!ready(state, front))
        return;
    Token& t = front;
    const auto i = static_cast<std::size_t>(state.thread_index());
    const auto threads = static_cast<std::size_t>(state.threads());
    Slot& mine = joinRow(state);
    waits[i].worst = {};
    const Pin pin({cores[0], cores[1]});
    CK_SESSION_HANDLE own = 0;
    if (!pin.pinned)
        mine.problem = "thread " + std::to_string(i) + " cannot be pinned to cores " + std::to_string(cores[0]) + " and " +
                       std::to_string(cores[1]);
    else if (busy == Busy::scheduled)
        if (CK_RV rv = t.f->C_OpenSession(t.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &own); rv != CKR_OK)
            mine.problem = rvText("C_OpenSession", rv);
    const CK_SESSION_HANDLE session = busy == Busy::shared ? t.session : own;
    // One call (an open and its close), timed; false with the problem said.
    auto once = [&]() {
        const Clock::time_point begun = Clock::now();
        CK_RV rv = CKR_OK;
        if (busy == Busy::openClose) {
            CK_SESSION_HANDLE h = 0;
            rv = t.f->C_OpenSession(t.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
            if (rv == CKR_OK)
                rv = t.f->C_CloseSession(h);
        } else {
            CK_SESSION_INFO info;
            rv = t.f->C_GetSessionInfo(session, &info);
            benchmark::DoNotOptimize(info);
        }
        waits[i].worst = std::max(waits[i].worst, Clock::now() - begun);
        if (rv != CKR_OK)
            mine.problem = rvText(busy == Busy::openClose ? "C_OpenSession or C_CloseSession" : "C_GetSessionInfo", rv);
        return rv == CKR_OK;
    };

    std::vector<int64_t> calls(threads, 0);  // thread 0's count of each thread's calls over the run
    Clock::duration worst{};                 // and the longest call of any
    bool begun = false;
    const int64_t mine_done = inWindows(
        state, mine, threads,
        [&](Clock::time_point deadline) {
            int64_t done = 0;
            while (once() && (++done, Clock::now() < deadline)) {
            }
            return done;
        },
        [&] {
            begun = true;
            for (std::size_t k = 0; i == 0 && k < threads; ++k) {
                calls[k] += slots[k].done;
                worst = std::max(worst, waits[k].worst);
            }
        });
    state.SetItemsProcessed(mine_done);
    if (i == 0 && begun) {
        int64_t total = 0;
        for (int64_t n : calls)
            total += n;
        const double mean = static_cast<double>(total) / static_cast<double>(threads);
        state.counters["worst_wait_ms"] = std::chrono::duration<double, std::milli>(worst).count();
        state.counters["min_over_mean_run"] =
            mean > 0 ? static_cast<double>(*std::min_element(calls.begin(), calls.end())) / mean : 0;
    }
    if (own != 0)
        (void)t.f->C_CloseSession(own);
}

struct OversubscribedRow {
    const char* name;  // in the record: Oversubscribed/<name>/<locks>/manual_time/threads:<n>
    Busy busy;
    void (*front)(const benchmark::State&);
    void (*plain)(const benchmark::State&);
};
constexpr OversubscribedRow oversubscribedrows[] = {
    {"C_GetSessionInfo, one shared session", Busy::shared, setUpOversubscribed<Locks::front, Busy::shared>,
     setUpOversubscribed<Locks::plain, Busy::shared>},
    {"C_OpenSession + C_CloseSession", Busy::openClose, setUpOversubscribed<Locks::front, Busy::openClose>,
     setUpOversubscribed<Locks::plain, Busy::openClose>},
    {"C_GetSessionInfo, a schedule set", Busy::scheduled, setUpOversubscribed<Locks::front, Busy::scheduled>,
     setUpOversubscribed<Locks::plain, Busy::scheduled>},
};

// 1, 2, 4, 8 and the number of cores, each only where there are that many cores.
std::vector<int> threadCounts()
{
    std::vector<int> counts;
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{8}, cores.size()})
        if (n <= cores.size() && (counts.empty() || static_cast<std::size_t>(counts.back()) < n))
            counts.push_back(static_cast<int>(n));
    return counts;
}

struct Call {
    const char* name;
    void (*run)(benchmark::State&, Token*);
};
constexpr Call calls[] = {
    {"C_GetInfo", getInfo},
    {"C_GetSlotInfo", getSlotInfo},
    {"C_GetTokenInfo", getTokenInfo},
    {"C_GetSessionInfo", getSessionInfo},
    {"C_GetMechanismInfo", getMechanismInfo},
    {"C_GetAttributeValue", getAttributeValue},
    {"FindCycle", findCycle},
    {"C_GenerateRandom", generateRandom},
};

struct Mechanism {
    const char* name;  // as OpenSSL fetches it
    CK_MECHANISM_TYPE type;
};
constexpr Mechanism mechanisms[] = {{"MD5", CKM_MD5}, {"SHA1", CKM_SHA_1}};

std::string sizeName(CK_ULONG n) { return std::to_string(n); }

// SoftHSM2's rows only where it could be loaded: a 32-bit process cannot load
// Debian's 64-bit SoftHSM2.
void registerAll()
{
    const bool peer = softhsm.f != nullptr;
    for (const Mechanism& m : mechanisms) {
        const std::string family = "Digest/" + std::string(m.name);
        for (CK_ULONG n : sizes) {
            const std::string tail = "/" + sizeName(n);
            benchmark::RegisterBenchmark((family + "/VelmorVault" + tail).c_str(), digestOnePart, &velmorvault,
                                         m.type, n);
            if (n == 64 || n == megabyte)
                benchmark::RegisterBenchmark((family + "/" + front.name + tail).c_str(), digestOnePart, &front,
                                             m.type, n);
            benchmark::RegisterBenchmark((family + "/OpenSSL" + tail).c_str(), digestOpenSsl, m.name, n);
            if (peer)
                benchmark::RegisterBenchmark((family + "/SoftHSM2" + tail).c_str(), digestOnePart, &softhsm,
                                             m.type, n);
        }
        benchmark::RegisterBenchmark(("DigestIn4KiBPieces/" + std::string(m.name) + "/VelmorVault/" +
                                      sizeName(megabyte)).c_str(),
                                     digestInPieces, &velmorvault, m.type, megabyte);
    }
    for (const Call& c : calls)
        for (Token* t : {&velmorvault, &front, &softhsm, &recorded})
            if ((t != &softhsm || peer) && (t != &recorded || recorded.f != nullptr))
                benchmark::RegisterBenchmark(("Call/" + std::string(c.name) + "/" + t->name).c_str(), c.run, t);
    benchmark::RegisterBenchmark("Floor/getenv(DEBUG)", lookupDebug);
    for (const Sha1BlockFunction& b : sha1blockfunctions)
        if (b.runs())
            benchmark::RegisterBenchmark(("Blocks/SHA1/" + std::string(b.name) + "/" + sizeName(megabyte)).c_str(),
                                         sha1Blocks, b.blocks);
    for (const Mechanism& m : mechanisms)
        benchmark::RegisterBenchmark(("DigestThreads/" + std::string(m.name) + "/" + front.name + "/" +
                                      sizeName(piece)).c_str(),
                                     digestThreads)
            ->Setup(m.type == CKM_MD5 ? openThreadSessions<CKM_MD5> : openThreadSessions<CKM_SHA_1>)
            ->Teardown(closeThreadSessions)
            ->Threads(1)
            ->Threads(maxthreads)
            ->UseRealTime();
    if (cores.size() >= 2)
        for (const OversubscribedRow& r : oversubscribedrows)
            for (const bool plain : {false, true})
                benchmark::RegisterBenchmark(("Oversubscribed/" + std::string(r.name) + "/" +
                                              (plain ? "plain mutexes" : "front") + "/on 2 cores").c_str(),
                                             oversubscribedRow, r.busy)
                    ->Setup(plain ? r.plain : r.front)
                    ->Teardown(tearDownOversubscribed)
                    ->Threads(2)
                    ->Threads(oversubscribed)
                    ->UseManualTime();
    const std::vector<int> counts = threadCounts();
    for (const ThreadRow& r : threadrows)
        for (Token* t : {&front, &softhsm, static_cast<Token*>(nullptr)}) {
            if ((t == &softhsm && !peer) || (t == nullptr && r.algorithm == nullptr))
                continue;
            benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(
                ("Threads/" + std::string(r.name) + "/" + (t != nullptr ? t->name : "OpenSSL")).c_str(), threadRow,
                &r, t);
            for (int n : counts)
                b->Threads(n);
            b->UseManualTime();
        }
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;

    for (size_t i = 0; i < sizeof message; ++i)
        message[i] = static_cast<unsigned char>(i * 31 + 7);
    openVelmorVault(velmorvault, VELMORVAULT_LIBRARY, nullptr);
    openVelmorVault(front, VELMORVAULT_FRONT_LIBRARY, &oslocking);
    openSoftHsm();
    // A copy of its own, which the loader does not take for the module above;
    // the record goes to a file in the temporary directory, removed at the end.
    char scratch[] = "/tmp/velmorvault-bench-XXXXXX";
    const bool made = mkdtemp(scratch) != nullptr;
    const std::string copy = std::string(scratch) + "/libvelmorvault.so", record = std::string(scratch) + "/record";
    if (made && std::system(("cp " + std::string(VELMORVAULT_LIBRARY) + " " + copy).c_str()) == 0) {
        setenv("VELMORVAULT_RECORD", record.c_str(), 1);
        openVelmorVault(recorded, copy.c_str(), nullptr);
        unsetenv("VELMORVAULT_RECORD");
    } else {
        recorded.problem = "no copy of the module in /tmp";
    }
    for (const Token* t : {&velmorvault, &front, &softhsm, &recorded})
        if (t->f == nullptr)
            std::fprintf(stderr, "%s is not available: %s\n", t->name, t->problem.c_str());

    // What the report needs to say about this process beside Google Benchmark's own context.
    std::size_t variables = 0;
    for (char** e = environ; *e != nullptr; ++e)
        ++variables;
    benchmark::AddCustomContext("environment_variables", std::to_string(variables));
    benchmark::AddCustomContext("pointer_bits", std::to_string(8 * sizeof(void*)));
    benchmark::AddCustomContext("sha1_choice", sha1Choice().name);
    const char* ia32cap = std::getenv("OPENSSL_ia32cap");
    benchmark::AddCustomContext("openssl_ia32cap", ia32cap != nullptr ? ia32cap : "");

    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (std::size_t c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &allowed))
                cores.push_back(c);
    slots.resize(std::max<std::size_t>(cores.size(), oversubscribed));
    waits.resize(slots.size());
    std::string list;
    for (std::size_t c : cores)
        list += (list.empty() ? "" : " ") + std::to_string(c);
    benchmark::AddCustomContext("thread_cores", list);
    benchmark::AddCustomContext("thread_window_ms", std::to_string(thread_window.count()));

    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (made)
        (void)std::system(("rm -rf " + std::string(scratch)).c_str());
    return 0;
}
