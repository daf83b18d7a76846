/* SPDX-License-Identifier: MIT */
/*
 * A program of a project that uses the installed token: it loads the library
 * its build system named and tells the module from the front by how each
 * answers a request for the OS's locks.
 *   consumer LIBRARY module|front
 */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <p11-kit/pkcs11.h>
/* The digest primitives' header, from the include directory the package
   gives; its context is plain memory of a fixed size. */
#include <velmorvault/digest.h>

static int passed, failed;

static void check(int ok, const char* what) {
  printf("%s - %s\n", ok ? "ok" : "not ok", what);
  if (ok)
    passed++;
  else
    failed++;
}

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[2], "module") != 0 && strcmp(argv[2], "front") != 0)) {
    fprintf(stderr, "usage: consumer LIBRARY module|front\n");
    return 2;
  }
  int front = strcmp(argv[2], "front") == 0;
  printf("# %s: %s\n", argv[2], argv[1]);
  check(sizeof(sha1ctx) > 0 && sizeof(md5ctx) > 0, "velmorvault/digest.h is found");

  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  check(library != NULL, "the library loads");
  if (library == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  CK_C_GetFunctionList get = (CK_C_GetFunctionList)dlsym(library, "C_GetFunctionList");
  CK_FUNCTION_LIST_PTR p11 = NULL;
  check(get != NULL && get(&p11) == CKR_OK && p11 != NULL, "C_GetFunctionList");
  if (p11 == NULL) return 1;

  CK_C_INITIALIZE_ARGS locking;
  memset(&locking, 0, sizeof locking);
  locking.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = p11->C_Initialize(&locking);
  check(rv == (front ? CKR_OK : CKR_CANT_LOCK),
        front ? "the front takes the OS's locks" : "the module answers CKR_CANT_LOCK to the OS's locks");
  if (!front) check(p11->C_Initialize(NULL) == CKR_OK, "the module initialises without locks");

  CK_INFO info;
  check(p11->C_GetInfo(&info) == CKR_OK &&
            memcmp(info.manufacturerID, "BrindlemoorSoftwareHall", 23) == 0,
        "C_GetInfo: the token's manufacturer");
  CK_ULONG slots = 0;
  check(p11->C_GetSlotList(CK_TRUE, NULL, &slots) == CKR_OK && slots == 1, "one slot with a token");
  check(p11->C_Finalize(NULL) == CKR_OK, "C_Finalize");
  printf("%d passed, %d failed\n", passed, failed);
  return failed != 0;
}
