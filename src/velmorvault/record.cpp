// SPDX-License-Identifier: MIT
// The record (VELMORVAULT_RECORD): one line for every call the token answers
// while the setting names a file, so that a program can fail each of an
// application's calls in turn, naming each by its function, its count (the
// schedule's own) and its call site. Each line is one write of its own,
// appended; nothing is allocated and no unwinder runs: the caller is the
// return address, which the module map written at C_Initialize turns into
// module and offset afterwards. Linux only: the map is /proc/self/maps.
#include "velmorvault/internal.hpp"
#include "velmorvault/platform.hpp"

#include <atomic>
#include <cstring>

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

using namespace token;

#ifdef __linux__

namespace {

// Written only by C_Initialize, read on every call while `on`.
std::atomic<bool> on{false};
char path[4096];

// The front's entry point names its caller before it calls the token's.
thread_local const void* noted = nullptr;
// C_GetAttributeValue's template, named before its entry.
thread_local const CK_ATTRIBUTE* asked = nullptr;
thread_local CK_ULONG nasked = 0;

constexpr std::size_t linesize = 768;
constexpr CK_ULONG maxshown = 24;  // attribute types written; more are counted

const char* codeName(CK_RV rv, char (&hex)[16])
{
    for (const CodeName& c : codeNames())
        if (c.value == rv)
            return c.name;
    (void)formatText(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(rv));
    return hex;
}

// Appends `text` at `at` in `line`, cutting it at the end of the line.
void put(char (&line)[linesize], std::size_t& at, const char* text)
{
    while (*text != '\0' && at + 2 < linesize)
        line[at++] = *text++;
    line[at] = '\0';
}

void write(const char* line)
{
    (void)appendToFile(path, line, std::strlen(line));
}

// The process's module map, a line "map PID TEXT" for each line of it.
void writeMap()
{
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const long pid = static_cast<long>(getpid());
    char line[linesize];
    std::size_t at = 0;
    char chunk[1024];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (at == 0)
                at = static_cast<std::size_t>(formatText(line, sizeof line, "map %ld ", pid));
            if (chunk[i] == '\n' || at + 2 >= sizeof line) {
                line[at++] = '\n';
                line[at] = '\0';
                write(line);
                at = 0;
                if (chunk[i] != '\n')
                    line[0] = '\0';  // a cut line's rest is dropped with it
            } else {
                line[at++] = chunk[i];
            }
        }
    }
    (void)close(fd);
}

}  // namespace

CK_RV token::readRecord()
{
    const char* to = setting(Setting::record);
    on.store(false);
    if (to == nullptr || *to == '\0')
        return CKR_OK;
    const std::size_t length = std::strlen(to);
    char line[linesize];
    (void)formatText(line, sizeof line, "start %ld\n", static_cast<long>(getpid()));
    if (length < sizeof path)
        std::memcpy(path, to, length + 1);
    if (length >= sizeof path || !appendToFile(path, line, std::strlen(line))) {
        (void)formatText(line, sizeof line,
                         "VelmorVault: %s: cannot open %.240s to write the record to; nothing is recorded\n",
                         settingName(Setting::record), to);
        writeStream(2, line, std::strlen(line));
        return CKR_OK;
    }
    writeMap();
    on.store(true);
    return CKR_OK;
}

bool token::recording()
{
    return on.load(std::memory_order_relaxed);
}

void token::noteCaller(const void* caller)
{
    if (on.load(std::memory_order_relaxed))
        noted = caller;
}

void token::noteTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    if (!on.load(std::memory_order_relaxed))
        return;
    asked = pTemplate;
    nasked = ulCount;
}

void token::recordCall(const RecordedCall& call)
{
    if (!on.load(std::memory_order_relaxed))
        return;
#ifdef VELMORVAULT_INNER
    const void* caller = noted;
#else
    const void* caller = call.caller;
#endif
    char hexguard[16], hexentry[16];
    char line[linesize];
    int n = formatText(line, sizeof line, "call %ld %s %llu %s %s %s %s %s %p ", static_cast<long>(getpid()),
                       siteName(call.site), static_cast<unsigned long long>(call.count),
                       call.failable ? "site" : "nosite", codeName(call.guard, hexguard), call.fired ? "fired" : "-",
                       codeName(call.entry, hexentry), call.buffer ? "buffer" : "-", caller);
    std::size_t at = n < 0 ? 0 : static_cast<std::size_t>(n) < linesize - 2 ? static_cast<std::size_t>(n) : linesize - 2;
    // The shape: for C_GetAttributeValue the types asked, and "size" for a
    // query of sizes alone (no value buffer in the template).
    if (call.site == Site::C_GetAttributeValue && asked != nullptr) {
        bool values = false;
        for (CK_ULONG i = 0; i < nasked; ++i) {
            values = values || asked[i].pValue != nullptr;
            if (i < maxshown) {
                char type[24];
                (void)formatText(type, sizeof type, i == 0 ? "0x%lx" : ",0x%lx",
                                 static_cast<unsigned long>(asked[i].type));
                put(line, at, type);
            }
        }
        if (nasked > maxshown) {
            char more[24];
            (void)formatText(more, sizeof more, ",+%lu", static_cast<unsigned long>(nasked - maxshown));
            put(line, at, more);
        }
        put(line, at, values ? "/values" : "/size");
    } else {
        put(line, at, "-");
    }
    asked = nullptr;
    nasked = 0;
    line[at++] = '\n';  // put() leaves room for it
    line[at] = '\0';
    write(line);
}

#else

// Elsewhere there is no record: a value asks for what cannot be given.
CK_RV token::readRecord()
{
    const char* to = setting(Setting::record);
    if (to == nullptr || *to == '\0')
        return CKR_OK;
    return refuseSetting(Setting::record, " is refused: the record is made on Linux only");
}
bool token::recording()
{
    return false;
}
void token::noteCaller(const void*) {}
void token::noteTemplate(const CK_ATTRIBUTE*, CK_ULONG) {}
void token::recordCall(const RecordedCall&) {}

#endif
