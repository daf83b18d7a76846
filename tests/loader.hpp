// SPDX-License-Identifier: MIT
// Loading the library under test as an application does: the build tree's by
// default, or the one that VELMORVAULT_MODULE names (an installed package's,
// or the front).
#pragma once

#include <dlfcn.h>

#include <cstdlib>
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

}  // namespace vv
