// SPDX-License-Identifier: MIT
// Apart from the units that include pkcs11.h: windows.h renames CreateMutex,
// a member of CK_C_INITIALIZE_ARGS.
#include "velmorvault/platform.hpp"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>

// The DLL is linked without MinGW's start-up code, whose thread and exit
// tables allocate: the module has nothing to construct, and msvcrt.dll
// starts itself.
namespace {
DWORD threadslot = TLS_OUT_OF_INDEXES;
}

extern "C" BOOL WINAPI DllMainCRTStartup(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        threadslot = TlsAlloc();
        return threadslot != TLS_OUT_OF_INDEXES;
    }
    if (reason == DLL_PROCESS_DETACH && threadslot != TLS_OUT_OF_INDEXES)
        TlsFree(threadslot);
    return TRUE;
}
#else
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#endif

void toUtc(std::time_t t, std::tm& utc)
{
#ifdef _WIN32
    gmtime_s(&utc, &t);
#else
    gmtime_r(&t, &utc);
#endif
}

bool secureExecution()
{
#ifdef _WIN32
    return false;
#else
    return getauxval(AT_SECURE) != 0;
#endif
}

#ifdef _WIN32
std::uintptr_t threadWord()
{
    const DWORD error = GetLastError();  // TlsGetValue clears it
    const auto word = reinterpret_cast<std::uintptr_t>(TlsGetValue(threadslot));
    SetLastError(error);
    return word;
}

void setThreadWord(std::uintptr_t word)
{
    (void)TlsSetValue(threadslot, reinterpret_cast<void*>(word));
}
#else
namespace {
// Initial-exec: a word of the static TLS that glibc keeps room for in every
// library loaded later. LeakSanitizer's tracer crashed at exit on the front's
// dynamically allocated one (the test processes that drew random bytes).
__thread std::uintptr_t threadword __attribute__((tls_model("initial-exec"))) = 0;
}

std::uintptr_t threadWord()
{
    return threadword;
}

void setThreadWord(std::uintptr_t word)
{
    threadword = word;
}
#endif

void sleepFor(std::uint32_t ms)
{
#ifdef _WIN32
    Sleep(ms);
#else
    int cancel = PTHREAD_CANCEL_ENABLE;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel);
    timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    (void)pthread_setcancelstate(cancel, nullptr);
#endif
}

void pauseBriefly()
{
#ifdef _WIN32
    Sleep(20);
#else
    const timespec pause = {0, 20'000'000};
    nanosleep(&pause, nullptr);
#endif
}

#ifdef _WIN32

void writeStream(int fd, const char* text, std::size_t size)
{
    (void)_write(fd, text, static_cast<unsigned>(size));
}

// With append access alone, so that each write lands at the end as one piece
// (msvcrt's _O_APPEND seeks first, and writers at once overwrite each other),
// and with each "\n" written "\r\n", as text-mode standard output writes it.
// The process's appends take turns as well: under Wine, appends at once lost
// lines all the same. Windows has no fork, so the process's are all there are.
namespace {
SRWLOCK appending = SRWLOCK_INIT;
}

bool appendToFile(const char* path, const char* text, std::size_t size)
{
    AcquireSRWLockExclusive(&appending);
    const HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ReleaseSRWLockExclusive(&appending);
        return false;
    }
    char line[640];
    DWORD n = 0;
    for (std::size_t i = 0; i < size && n + 2 <= sizeof line; ++i) {
        if (text[i] == '\n')
            line[n++] = '\r';
        line[n++] = text[i];
    }
    DWORD written = 0;
    (void)WriteFile(file, line, n, &written, nullptr);
    (void)CloseHandle(file);
    ReleaseSRWLockExclusive(&appending);
    return true;
}

#else

namespace {

// Runs write() with SIGPIPE blocked for the thread and cancellation off.
// write() answers whether its write met a reader that had gone (EPIPE): the
// SIGPIPE that this raised is then taken back, unless one was pending before
// (the two are one signal, and the one before is the host's).
template <class Write>
void quietly(Write write)
{
    int cancel = PTHREAD_CANCEL_ENABLE;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel);
    const int saved = errno;
    sigset_t pipe, mask, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    (void)pthread_sigmask(SIG_BLOCK, &pipe, &mask);
    const bool before = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    if (write() && !before) {
        const timespec now = {0, 0};
        (void)sigtimedwait(&pipe, nullptr, &now);
    }
    (void)pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    errno = saved;
    (void)pthread_setcancelstate(cancel, nullptr);
}

// One write of the whole line, if `fd` has room for it now. The descriptor
// may be the host's and blocking: poll with no timeout asks first, so the
// descriptor's flags stay the host's. (A pipe that has room for one more
// buffer takes a short line at once; only a writer that filled it between
// the poll and the write could still make this one wait, and it waits under
// no lock.) True when the reader has gone.
bool writeNow(int fd, const char* text, std::size_t size)
{
    pollfd room = {fd, POLLOUT, 0};
    if (poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0)
        return false;
    return write(fd, text, size) < 0 && errno == EPIPE;
}

}  // namespace

void writeStream(int fd, const char* text, std::size_t size)
{
    quietly([&] { return writeNow(fd, text, size); });
}

// A descriptor of its own, non-blocking: a FIFO without a reader cannot be
// opened, and one whose reader is slow drops the line instead of waiting.
// O_NOFOLLOW: a link planted at the path in a shared directory (before the
// file was first made, or after it was removed) would send the lines, with
// this process's rights, to whatever file it names.
bool appendToFile(const char* path, const char* text, std::size_t size)
{
    bool opened = false;
    quietly([&] {
        const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0600);
        if (fd < 0)
            return false;
        opened = true;
        const bool gone = writeNow(fd, text, size);
        (void)close(fd);
        return gone;
    });
    return opened;
}

#endif
