// SPDX-License-Identifier: MIT
// A typical application session against the VelmorVault token, printed as a
// transcript of what the token answered. Usage: walkthrough [path/to/libvelmorvault.so]
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace {

CK_FUNCTION_LIST* f = nullptr;
int failures = 0;

const char* rvName(CK_RV rv)
{
    switch (rv) {
    case CKR_OK: return "CKR_OK";
    case CKR_FUNCTION_NOT_SUPPORTED: return "CKR_FUNCTION_NOT_SUPPORTED";
    case CKR_SESSION_CLOSED: return "CKR_SESSION_CLOSED";
    case CKR_CRYPTOKI_NOT_INITIALIZED: return "CKR_CRYPTOKI_NOT_INITIALIZED";
    default: return "another code";
    }
}

// Prints one call's answer; a failure is counted so the walkthrough exits non-zero.
bool said(const char* call, CK_RV rv, CK_RV expected = CKR_OK)
{
    std::printf("  %-44s -> %s (0x%lX)\n", call, rvName(rv), static_cast<unsigned long>(rv));
    if (rv != expected) {
        std::printf("  !! expected %s\n", rvName(expected));
        ++failures;
        return false;
    }
    return true;
}

const char* stateName(CK_STATE s)
{
    switch (s) {
    case CKS_RO_PUBLIC_SESSION: return "CKS_RO_PUBLIC_SESSION";
    case CKS_RO_USER_FUNCTIONS: return "CKS_RO_USER_FUNCTIONS";
    default: return "another state";
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const char* path = argc > 1 ? argv[1] : VELMORVAULT_LIBRARY;
    std::printf("VelmorVault walkthrough: a typical application session\n\n");
    std::printf("Loading %s\n", path);
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::printf("  cannot load it: %s\n", dlerror());
        return 1;
    }

    std::printf("\n1. Take the function list and initialise the library\n");
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    if (getList == nullptr || !said("C_GetFunctionList(&list)", getList(&f)))
        return 1;
    std::printf("     function list version %d.%d\n", f->version.major, f->version.minor);
    said("C_Initialize(NULL)", f->C_Initialize(nullptr));

    std::printf("\n3. Open the one session on slot 0, read-only and serial\n");
    CK_SESSION_HANDLE h = 0;
    said("C_OpenSession(0, CKF_SERIAL_SESSION, ...)", f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    std::printf("     session handle %lu\n", static_cast<unsigned long>(h));
    CK_SESSION_INFO si = {};
    if (said("C_GetSessionInfo(h, &info)", f->C_GetSessionInfo(h, &si)))
        std::printf("     slot %lu, state %s, flags 0x%lX\n", static_cast<unsigned long>(si.slotID),
                    stateName(si.state), static_cast<unsigned long>(si.flags));

    std::printf("\n8. Close the session and finalise\n");
    said("C_CloseSession(h)", f->C_CloseSession(h));
    said("C_GetSessionInfo(h, &info)", f->C_GetSessionInfo(h, &si), CKR_SESSION_CLOSED);
    said("C_Finalize(NULL)", f->C_Finalize(nullptr));
    said("C_OpenSession(...) after finalising", f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
         CKR_CRYPTOKI_NOT_INITIALIZED);

    std::printf("\n%s\n", failures == 0 ? "Every answer was the expected one." : "Some answers were unexpected.");
    dlclose(lib);
    return failures == 0 ? 0 : 1;
}
