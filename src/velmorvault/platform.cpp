// SPDX-License-Identifier: MIT
// Apart from the units that include pkcs11.h: windows.h renames CreateMutex,
// a member of CK_C_INITIALIZE_ARGS.
#include "velmorvault/platform.hpp"

#ifndef _WIN32
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#endif

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>

// The DLL is linked without MinGW's start-up code, whose thread and exit
// tables allocate: the module has nothing to construct, and msvcrt.dll
// starts itself.
extern "C" BOOL WINAPI DllMainCRTStartup(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}
#endif

void toUtc(std::time_t t, std::tm& utc)
{
#ifdef _WIN32
    gmtime_s(&utc, &t);
#else
    gmtime_r(&t, &utc);
#endif
}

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

void writeStream(int fd, const char* text, std::size_t size)
{
#ifdef _WIN32
    (void)_write(fd, text, static_cast<unsigned>(size));
#else
    (void)write(fd, text, size);
#endif
}
