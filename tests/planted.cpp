// SPDX-License-Identifier: MIT
// A client with planted faults for the sweep's own tests: it crashes when its
// C_GetAttributeValue fails, hangs when C_OpenSession fails, ignores a failed
// C_DigestUpdate in its loop (and so prints another digest, exit 0: a wrong
// success), and handles every other failure with exit 1.
//   planted LIBRARY direct|threads|fork [MARKER]
// (MARKER, any word, names the test's processes for the test.)
// The token is the slot whose token label is VelmorVault, so that the same
// client runs through p11-kit's proxy.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

CK_FUNCTION_LIST* f = nullptr;

[[noreturn]] void fail(const char* what, CK_RV rv)
{
    std::fprintf(stderr, "planted: %s: 0x%lx\n", what, static_cast<unsigned long>(rv));
    std::fflush(stdout);
    _exit(1);
}

void check(const char* what, CK_RV rv)
{
    if (rv != CKR_OK)
        fail(what, rv);
}

CK_SLOT_ID findToken()
{
    CK_SLOT_ID slots[32];
    CK_ULONG n = 32;
    check("C_GetSlotList", f->C_GetSlotList(CK_TRUE, slots, &n));
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_TOKEN_INFO info;
        check("C_GetTokenInfo", f->C_GetTokenInfo(slots[i], &info));
        if (std::memcmp(info.label, "VelmorVault ", 12) == 0)
            return slots[i];
    }
    fail("no VelmorVault token", CKR_TOKEN_NOT_PRESENT);
}

// A session's work; its digest in `out`.
void work(CK_SLOT_ID slot, std::string& out)
{
    CK_SESSION_HANDLE h = 0;
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK)
        for (;;)
            pause();  // planted: a hang
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE want = {CKA_CLASS, &cls, sizeof cls};
    check("C_FindObjectsInit", f->C_FindObjectsInit(h, &want, 1));
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG found = 0;
    check("C_FindObjects", f->C_FindObjects(h, &object, 1, &found));
    check("C_FindObjectsFinal", f->C_FindObjectsFinal(h));
    CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
    if (f->C_GetAttributeValue(h, object, &label, 1) != CKR_OK)
        std::raise(SIGSEGV);  // planted: a crash
    CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 0};
    check("C_DigestInit", f->C_DigestInit(h, &sha1));
    for (int i = 0; i < 5; ++i) {
        CK_BYTE part[] = {'p', 'a', 'r', 't', static_cast<CK_BYTE>('0' + i)};
        (void)f->C_DigestUpdate(h, part, sizeof part);  // planted: a failure ignored
    }
    CK_BYTE digest[20];
    CK_ULONG length = sizeof digest;
    check("C_DigestFinal", f->C_DigestFinal(h, digest, &length));
    check("C_CloseSession", f->C_CloseSession(h));
    char hex[3];
    for (CK_ULONG i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return 2;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    check("C_GetFunctionList", get(&f));
    check("C_Initialize", f->C_Initialize(nullptr));
    CK_INFO info;
    check("C_GetInfo", f->C_GetInfo(&info));
    const std::string mode = argv[2];
    if (mode == "fork") {
        // The child initialises again, as a forked process must.
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            check("C_Initialize in the child", f->C_Initialize(nullptr));
            std::string digest;
            work(findToken(), digest);
            std::printf("child %s\n", digest.c_str());
            check("C_Finalize in the child", f->C_Finalize(nullptr));
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (WIFSIGNALED(status))
            std::raise(WTERMSIG(status));
        if (WEXITSTATUS(status) != 0)
            return WEXITSTATUS(status);
    } else {
        const CK_SLOT_ID slot = findToken();
        std::string digests[2];
        if (mode == "threads") {
            std::thread one([&] { work(slot, digests[0]); });
            std::thread two([&] { work(slot, digests[1]); });
            one.join();
            two.join();
        } else {
            work(slot, digests[0]);
        }
        for (const std::string& d : digests)
            if (!d.empty())
                std::printf("%s\n", d.c_str());
    }
    check("C_Finalize", f->C_Finalize(nullptr));
    return 0;
}
