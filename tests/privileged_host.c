/* SPDX-License-Identifier: MIT */
/* A host that privileged_test gives the set-user-ID bit: it loads the library
   it is given and makes the calls whose answers depend on the settings, with
   the environment of whoever runs it. One line "NAME 0xRV" a call on standard
   output. Usage: privileged_host LIBRARY CHOSEN_PIN DEFAULT_PIN */
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

static void show(const char* name, CK_RV rv)
{
    printf("%s 0x%lX\n", name, (unsigned long)rv);
}

static CK_RV logIn(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h, const char* pin)
{
    return f->C_Login(h, CKU_USER, (CK_UTF8CHAR*)pin, (CK_ULONG)strlen(pin));
}

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    /* Unbuffered, so that these lines and the trace's own writes keep their order. */
    setvbuf(stdout, NULL, _IONBF, 0);
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    void* symbol = lib == NULL ? NULL : dlsym(lib, "C_GetFunctionList");
    /* ISO C has no cast from an object pointer to a function pointer. */
    CK_C_GetFunctionList get = NULL;
    memcpy(&get, &symbol, sizeof get);
    CK_FUNCTION_LIST* f = NULL;
    if (get == NULL || get(&f) != CKR_OK)
        return 2;
    show("C_Initialize", f->C_Initialize(NULL));
    CK_INFO info;
    show("C_GetInfo", f->C_GetInfo(&info));
    CK_SESSION_HANDLE h = 0;
    const CK_RV rw = f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &h);
    show("C_OpenSession(RW)", rw);
    if (rw != CKR_OK)
        show("C_OpenSession", f->C_OpenSession(0, CKF_SERIAL_SESSION, NULL, NULL, &h));
    const CK_RV chosen = logIn(f, h, argv[2]);
    show("C_Login(chosen)", chosen);
    if (chosen == CKR_OK)
        (void)f->C_Logout(h);
    show("C_Login(default)", logIn(f, h, argv[3]));
    /* Initialised once more: what is said about the settings is said once a process. */
    show("C_Finalize", f->C_Finalize(NULL));
    show("C_Initialize", f->C_Initialize(NULL));
    show("C_Finalize", f->C_Finalize(NULL));
    return 0;
}
