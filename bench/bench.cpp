// SPDX-License-Identifier: MIT
// VelmorVault, its front (libvelmorvault-mt) and SoftHSM2 beside OpenSSL, in one
// process: digest throughput by message size, multi-part digesting, the
// informational calls, and threads on the front. The tokens are loaded with dlopen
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
#include <unistd.h>  // environ
#include <openssl/evp.h>

#include "sha1-blocks.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

constexpr CK_ULONG megabyte = 1 << 20;
constexpr CK_ULONG piece = 4096;
constexpr CK_ULONG sizes[] = {16, 64, 256, 1024, 4096, 16384, 65536, 262144, megabyte};
alignas(64) unsigned char message[megabyte];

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
    if (CK_RV rv = t.f->C_Initialize(nullptr); rv != CKR_OK)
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
        for (Token* t : {&velmorvault, &front, &softhsm})
            if (t != &softhsm || peer)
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
    CK_C_INITIALIZE_ARGS oslocking = {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};
    openVelmorVault(front, VELMORVAULT_FRONT_LIBRARY, &oslocking);
    openSoftHsm();
    for (const Token* t : {&velmorvault, &front, &softhsm})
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

    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
