// SPDX-License-Identifier: MIT
// Loading the library under test as an application does: the build tree's by
// default, or the one that VELMORVAULT_MODULE names (an installed package's,
// or the front). On Windows also the environment calls that the tests make,
// in their Windows form (guardpage.hpp has the memory calls).
#pragma once

#ifdef _WIN32
#include <windows.h>
// A member of CK_C_INITIALIZE_ARGS, not the Windows function.
#undef CreateMutex
#else
#include <dlfcn.h>
#endif

#include <cstdlib>
#include <cstring>
#include <string>

namespace vv {

inline const std::string& modulePath()
{
    static const std::string path = [] {
        const char* chosen = std::getenv("VELMORVAULT_MODULE");
        return std::string(chosen != nullptr && *chosen != '\0' ? chosen : VELMORVAULT_LIBRARY);
    }();
    return path;
}

#ifdef _WIN32

inline void* library()
{
    static void* handle = reinterpret_cast<void*>(LoadLibraryA(modulePath().c_str()));
    return handle;
}

// The library's symbol `name`, or null.
inline void* symbol(const char* name)
{
    void* lib = library();
    return lib == nullptr ? nullptr : reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
}

// Why the library or a symbol could not be had.
inline std::string loadError()
{
    return "Windows error " + std::to_string(GetLastError());
}

#else

inline void* library()
{
    static void* handle = dlopen(modulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    return handle;
}

// The library's symbol `name`, or null.
inline void* symbol(const char* name)
{
    void* lib = library();
    return lib == nullptr ? nullptr : dlsym(lib, name);
}

// Why the library or a symbol could not be had.
inline std::string loadError()
{
    const char* why = dlerror();
    return why != nullptr ? why : "";
}

#endif

}  // namespace vv

#ifdef _WIN32

// The environment as the C runtime that the module shares keeps it.
inline int unsetenv(const char* name)
{
    return _putenv_s(name, "");
}

// The runtime removes a variable that is set to the empty value: an empty one
// arrives only in the environment a process starts with, where the runtime
// keeps it as "NAME=" and getenv finds "". Such an entry is made here: the
// variable is set to one character, which is then cut off in place, and in
// the process's own environment block, from which Wine's runtime rebuilds
// its copy on every change, the variable is set empty.
inline int setenv(const char* name, const char* value, int)
{
    if (*value != '\0')
        return _putenv_s(name, value);
    if (_putenv_s(name, "-") != 0 || !SetEnvironmentVariableA(name, ""))
        return -1;
    const std::size_t n = std::strlen(name);
    for (char** e = _environ; *e != nullptr; ++e)
        if (_strnicmp(*e, name, n) == 0 && (*e)[n] == '=') {
            (*e)[n + 1] = '\0';
            return 0;
        }
    return -1;
}

#endif
