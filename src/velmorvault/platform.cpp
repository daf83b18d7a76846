// SPDX-License-Identifier: MIT
// Apart from the units that include pkcs11.h: windows.h renames CreateMutex,
// a member of CK_C_INITIALIZE_ARGS.
#include "velmorvault/platform.hpp"

#include <cstdarg>
#include <cstdio>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// The runtime's va_list sscanf, which stdio.h declares only when MinGW's own
// printf and scanf are not chosen (and C++ always chooses them).
extern "C" int __ms_vsscanf(const char* text, const char* format, va_list args);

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

void pauseBriefly()
{
#ifdef _WIN32
    Sleep(20);
#else
    const timespec pause = {0, 20'000'000};
    nanosleep(&pause, nullptr);
#endif
}

int print(const char* format, ...)
{
    va_list args;
    va_start(args, format);
#ifdef _WIN32
    const int n = __ms_vfprintf(stdout, format, args);
#else
    const int n = std::vprintf(format, args);
#endif
    va_end(args);
    return n;
}

int formatText(char* out, std::size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
#ifdef _WIN32
    // The runtime's own, which leaves the text unterminated when it is cut.
    const int n = _vsnprintf(out, size - 1, format, args);
    out[size - 1] = '\0';
#else
    const int n = std::vsnprintf(out, size, format, args);
#endif
    va_end(args);
    return n;
}

int scanText(const char* text, const char* format, ...)
{
    va_list args;
    va_start(args, format);
#ifdef _WIN32
    const int n = __ms_vsscanf(text, format, args);
#else
    const int n = std::vsscanf(text, format, args);
#endif
    va_end(args);
    return n;
}
