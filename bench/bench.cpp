// SPDX-License-Identifier: MIT
// VelmorVault beside OpenSSL and SoftHSM2, in one process: digest throughput by
// message size, multi-part digesting, and the informational calls. Both tokens are
// loaded with dlopen and called through their function lists, as an application does.
// After the runs it prints each goal's ratio; --markdown=FILE appends them as a table
// and --plotdata=FILE writes the throughput series for gnuplot.
//
// SoftHSM2 is used only when SOFTHSM2_CONF is set (scripts/bench.sh points it at a
// token of its own, labelled "bench", user PIN 1234), so a real token is never touched.
// With VELMORVAULT_SHA1_PORTABLE set the SHA-1 figures are those of the portable block
// function (the fastest build this CPU runs; set to "baseline", the build for any CPU);
// run OpenSSL's own non-SHA-NI code beside it with OPENSSL_ia32cap=:~0x20000000.
#include <p11-kit/pkcs11.h>

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>  // environ
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

void openVelmorVault()
{
    Token& t = velmorvault;
    if ((t.f = load(VELMORVAULT_LIBRARY, t.problem)) == nullptr)
        return;
    if (CK_RV rv = t.f->C_Initialize(nullptr); rv != CKR_OK) {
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

// ---- informational calls ----------------------------------------------------------

void getInfo(benchmark::State& state, Token* t)
{
    if (!ready(state, *t))
        return;
    CK_INFO info;
    for (auto _ : state) {
        if (!ok(state, "C_GetInfo", t->f->C_GetInfo(&info)))
            break;
        benchmark::DoNotOptimize(info);
    }
}

void getTokenInfo(benchmark::State& state, Token* t)
{
    if (!ready(state, *t))
        return;
    CK_TOKEN_INFO info;
    for (auto _ : state) {
        if (!ok(state, "C_GetTokenInfo", t->f->C_GetTokenInfo(t->slot, &info)))
            break;
        benchmark::DoNotOptimize(info);
    }
}

void getSessionInfo(benchmark::State& state, Token* t)
{
    if (!ready(state, *t))
        return;
    CK_SESSION_INFO info;
    for (auto _ : state) {
        if (!ok(state, "C_GetSessionInfo", t->f->C_GetSessionInfo(t->session, &info)))
            break;
        benchmark::DoNotOptimize(info);
    }
}

void getAttributeValue(benchmark::State& state, Token* t)
{
    if (!ready(state, *t, true))
        return;
    CK_OBJECT_CLASS cls;
    char label[32];
    for (auto _ : state) {
        CK_ATTRIBUTE records[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, sizeof label}};
        if (!ok(state, "C_GetAttributeValue", t->f->C_GetAttributeValue(t->session, t->data, records, 2)))
            break;
        benchmark::DoNotOptimize(records);
    }
}

void findCycle(benchmark::State& state, Token* t)
{
    if (!ready(state, *t, true))
        return;
    CK_OBJECT_HANDLE found[4];
    for (auto _ : state) {
        CK_ULONG n = 0;
        if (!ok(state, "C_FindObjectsInit", t->f->C_FindObjectsInit(t->session, findtemplate, 1)) ||
            !ok(state, "C_FindObjects", t->f->C_FindObjects(t->session, found, std::size(found), &n)) ||
            !ok(state, "C_FindObjectsFinal", t->f->C_FindObjectsFinal(t->session)))
            break;
        benchmark::DoNotOptimize(found);
    }
}

void generateRandom(benchmark::State& state, Token* t)
{
    if (!ready(state, *t))
        return;
    unsigned char bytes[32];
    for (auto _ : state) {
        if (!ok(state, "C_GenerateRandom", t->f->C_GenerateRandom(t->session, bytes, sizeof bytes)))
            break;
        benchmark::DoNotOptimize(bytes);
    }
}

// The lookup of DEBUG that every call of the module makes first, alone, in the
// same environment: the floor under every call's time.
void lookupDebug(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(std::getenv("DEBUG"));
}

struct Call {
    const char* name;
    void (*run)(benchmark::State&, Token*);
};
constexpr Call calls[] = {
    {"C_GetInfo", getInfo},
    {"C_GetTokenInfo", getTokenInfo},
    {"C_GetSessionInfo", getSessionInfo},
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

void registerAll()
{
    for (const Mechanism& m : mechanisms) {
        for (CK_ULONG n : sizes) {
            const std::string tail = "/" + sizeName(n);
            benchmark::RegisterBenchmark(("Digest/" + std::string(m.name) + "/VelmorVault" + tail).c_str(),
                                         digestOnePart, &velmorvault, m.type, n);
            benchmark::RegisterBenchmark(("Digest/" + std::string(m.name) + "/OpenSSL" + tail).c_str(),
                                         digestOpenSsl, m.name, n);
            benchmark::RegisterBenchmark(("Digest/" + std::string(m.name) + "/SoftHSM2" + tail).c_str(),
                                         digestOnePart, &softhsm, m.type, n);
        }
        benchmark::RegisterBenchmark(("DigestIn4KiBPieces/" + std::string(m.name) + "/VelmorVault/" +
                                      sizeName(megabyte)).c_str(),
                                     digestInPieces, &velmorvault, m.type, megabyte);
    }
    for (const Call& c : calls)
        for (Token* t : {&velmorvault, &softhsm})
            benchmark::RegisterBenchmark(("Call/" + std::string(c.name) + "/" + t->name).c_str(), c.run, t);
    benchmark::RegisterBenchmark("Floor/getenv(DEBUG)", lookupDebug);
}

// ---- results ----------------------------------------------------------------------

// Seconds per iteration of every run, by benchmark name; the median of the
// repetitions is the figure.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0)
                times[run.run_name.function_name].push_back(run.real_accumulated_time /
                                                             static_cast<double>(run.iterations));
        ConsoleReporter::ReportRuns(runs);
    }

    // 0 when the benchmark did not run. The median is the figure; the fastest
    // repetition is shown beside it, since on a busy machine noise only adds time.
    double seconds(const std::string& name, bool fastest = false) const
    {
        auto it = times.find(name);
        if (it == times.end())
            return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        if (fastest)
            return v.front();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

private:
    std::map<std::string, std::vector<double>> times;
};

struct Goal {
    std::string what;
    double ratio;  // of the medians; 0 when a side is missing
    double fastest;  // the same ratio of the fastest repetitions
    std::string target;
    bool met;
};

std::string fixed(double x, int digits)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, x);
    return text;
}

std::string nanoseconds(double s) { return s > 0 ? fixed(s * 1e9, 0) + " ns" : "-"; }

std::vector<Goal> goals(const Collector& c, bool fastest)
{
    auto seconds = [&c, fastest](const std::string& name) { return c.seconds(name, fastest); };
    std::vector<Goal> g;
    const bool portable = std::getenv("VELMORVAULT_SHA1_PORTABLE") != nullptr;
    auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0; };
    auto digest = [&seconds](const char* m, const char* who, CK_ULONG n) {
        return seconds("Digest/" + std::string(m) + "/" + who + "/" + sizeName(n));
    };
    for (const Mechanism& m : mechanisms) {
        const std::string name = m.name;
        if (portable && name != "SHA1")
            continue;
        const double r = ratio(digest(m.name, "VelmorVault", megabyte), digest(m.name, "OpenSSL", megabyte));
        if (portable) {
            g.push_back({"2. SHA1 portable, C_Digest of 1 MiB / OpenSSL without SHA-NI", r, 0, "<= 1.15", r <= 1.15});
            continue;
        }
        g.push_back({"1. " + name + " C_Digest of 1 MiB / OpenSSL", r, 0, "<= 1.00", r <= 1.0});
        const double p = ratio(seconds("DigestIn4KiBPieces/" + name + "/VelmorVault/" + sizeName(megabyte)),
                               digest(m.name, "VelmorVault", megabyte));
        g.push_back({"1. " + name + " 1 MiB in 4 KiB C_DigestUpdate / one C_Digest", p, 0, "<= 1.03", p <= 1.03});
        const double s = ratio(digest(m.name, "VelmorVault", 64), digest(m.name, "OpenSSL", 64));
        g.push_back({"1. " + name + " C_DigestInit + C_Digest of 64 B / OpenSSL", s, 0, "<= 1.00", s <= 1.0});
    }
    if (portable)
        return g;
    double cheapest = 0;
    for (const Call& call : calls) {
        const double t = seconds("Call/" + std::string(call.name) + "/VelmorVault");
        if (t > 0 && (cheapest == 0 || t < cheapest))
            cheapest = t;
    }
    for (const Call& call : calls) {
        const double ours = seconds("Call/" + std::string(call.name) + "/VelmorVault");
        const double theirs = seconds("Call/" + std::string(call.name) + "/SoftHSM2");
        const double faster = ratio(theirs, ours);
        g.push_back({"3. " + std::string(call.name) + ": SoftHSM2 / VelmorVault", faster, 0, ">= 100", faster >= 100});
        const double spread = ratio(ours, cheapest);
        g.push_back({"3. " + std::string(call.name) + ": VelmorVault / its cheapest call", spread, 0, "<= 4",
                     spread > 0 && spread <= 4});
    }
    return g;
}

// The goals from the medians, each with its ratio of the fastest repetitions.
std::vector<Goal> goals(const Collector& c)
{
    std::vector<Goal> g = goals(c, false);
    const std::vector<Goal> best = goals(c, true);
    for (size_t i = 0; i < g.size(); ++i)
        g[i].fastest = best[i].ratio;
    return g;
}

void printGoals(const std::vector<Goal>& g)
{
    std::printf("\n%-72s %10s %10s %9s  %s\n", "Goal", "ratio", "fastest", "target", "");
    for (const Goal& x : g)
        std::printf("%-72s %10s %10s %9s  %s\n", x.what.c_str(), x.ratio > 0 ? fixed(x.ratio, 3).c_str() : "-",
                    x.fastest > 0 ? fixed(x.fastest, 3).c_str() : "-", x.target.c_str(),
                    x.ratio > 0 ? (x.met ? "met" : "NOT met") : "not measured");
}

void writeMarkdown(const char* path, const Collector& c, const std::vector<Goal>& g)
{
    FILE* out = std::fopen(path, "a");
    if (out == nullptr) {
        std::perror(path);
        return;
    }
    std::fprintf(out, "| Goal | Ratio | Fastest | Target | |\n|---|---:|---:|---|---|\n");
    for (const Goal& x : g)
        std::fprintf(out, "| %s | %s | %s | %s | %s |\n", x.what.c_str(), x.ratio > 0 ? fixed(x.ratio, 3).c_str() : "-",
                     x.fastest > 0 ? fixed(x.fastest, 3).c_str() : "-", x.target.c_str(),
                     x.ratio > 0 ? (x.met ? "met" : "**not met**") : "not measured");
    if (std::getenv("VELMORVAULT_SHA1_PORTABLE") == nullptr) {
        std::fprintf(out, "\n| Call | VelmorVault | SoftHSM2 |\n|---|---:|---:|\n");
        for (const Call& call : calls)
            std::fprintf(out, "| %s | %s | %s |\n", call.name,
                         nanoseconds(c.seconds("Call/" + std::string(call.name) + "/VelmorVault")).c_str(),
                         nanoseconds(c.seconds("Call/" + std::string(call.name) + "/SoftHSM2")).c_str());
        std::size_t variables = 0;
        for (char** e = environ; *e != nullptr; ++e)
            ++variables;
        std::fprintf(out, "\nEvery call first looks up DEBUG: `getenv(\"DEBUG\")` alone took %s here, with %zu "
                          "environment variables.\n",
                     nanoseconds(c.seconds("Floor/getenv(DEBUG)")).c_str(), variables);
        std::fprintf(out, "\n| Message | MD5 VelmorVault | MD5 OpenSSL | MD5 SoftHSM2 | SHA1 VelmorVault | "
                          "SHA1 OpenSSL | SHA1 SoftHSM2 |\n|---:|---:|---:|---:|---:|---:|---:|\n");
        for (CK_ULONG n : sizes) {
            std::fprintf(out, "| %lu B |", static_cast<unsigned long>(n));
            for (const Mechanism& m : mechanisms)
                for (const char* who : {"VelmorVault", "OpenSSL", "SoftHSM2"}) {
                    const double s = c.seconds("Digest/" + std::string(m.name) + "/" + who + "/" + sizeName(n));
                    std::fprintf(out, " %s |", s > 0 ? (fixed(static_cast<double>(n) / s / 1e6, 1) + " MB/s").c_str() : "-");
                }
            std::fprintf(out, "\n");
        }
    }
    std::fprintf(out, "\n");
    std::fclose(out);
}

// One line per size: the size, then MB/s of MD5 and SHA-1 for each of the three.
void writePlotData(const char* path, const Collector& c)
{
    FILE* out = std::fopen(path, "w");
    if (out == nullptr) {
        std::perror(path);
        return;
    }
    std::fprintf(out, "# bytes");
    for (const Mechanism& m : mechanisms)
        for (const char* who : {"VelmorVault", "OpenSSL", "SoftHSM2"})
            std::fprintf(out, " %s-%s", m.name, who);
    std::fprintf(out, "\n");
    for (CK_ULONG n : sizes) {
        std::fprintf(out, "%lu", static_cast<unsigned long>(n));
        for (const Mechanism& m : mechanisms)
            for (const char* who : {"VelmorVault", "OpenSSL", "SoftHSM2"}) {
                const double s = c.seconds("Digest/" + std::string(m.name) + "/" + who + "/" + sizeName(n));
                std::fprintf(out, " %s", s > 0 ? fixed(static_cast<double>(n) / s / 1e6, 2).c_str() : "NaN");
            }
        std::fprintf(out, "\n");
    }
    std::fclose(out);
}

}  // namespace

int main(int argc, char** argv)
{
    const char* markdown = nullptr;
    const char* plotdata = nullptr;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--markdown=", 11) == 0)
            markdown = argv[i] + 11;
        else if (std::strncmp(argv[i], "--plotdata=", 11) == 0)
            plotdata = argv[i] + 11;
        else
            args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data()))
        return 2;

    for (size_t i = 0; i < sizeof message; ++i)
        message[i] = static_cast<unsigned char>(i * 31 + 7);
    openVelmorVault();
    openSoftHsm();
    for (const Token* t : {&velmorvault, &softhsm})
        if (t->f == nullptr)
            std::fprintf(stderr, "%s is not available: %s\n", t->name, t->problem.c_str());

    registerAll();
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    const std::vector<Goal> g = goals(collector);
    printGoals(g);
    if (markdown != nullptr)
        writeMarkdown(markdown, collector, g);
    if (plotdata != nullptr)
        writePlotData(plotdata, collector);
    return 0;
}
