// SPDX-License-Identifier: MIT
// The application's callbacks: the mutex functions that C_Initialize may be
// given, and a Notify that must never be called.
#pragma once

#include "library.hpp"

namespace harness {

// The module must never call the mutex functions; the front makes its lock of
// them, and each call must leave the one mutex free again.
struct Mutexes {
    int made = 0;
    int destroyed = 0;
    int held = 0;              // of all of them
    bool createFails = false;  // CreateMutex answers CKR_HOST_MEMORY
    bool locked[4096] = {};
};
extern Mutexes mutexes;

CK_RV createMutex(CK_VOID_PTR_PTR mutex);
CK_RV destroyMutex(CK_VOID_PTR mutex);
CK_RV lockMutex(CK_VOID_PTR mutex);
CK_RV unlockMutex(CK_VOID_PTR mutex);
CK_RV trapNotify(CK_SESSION_HANDLE, CK_NOTIFICATION, CK_VOID_PTR);

}  // namespace harness
