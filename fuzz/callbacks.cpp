// SPDX-License-Identifier: MIT
#include "callbacks.hpp"

#include "report.hpp"

#include <iterator>

namespace harness {

// Backs the application's mutex callbacks with a fixed pool, so that misuse of a mutex shows at
// the call that commits it. createMutex hands out the addresses of pool elements in turn; the
// other three turn such an address back into an index, through mutexIndex, and check and update
// the flags and totals in the shared mutexes record. A call made while front is unset, a foreign
// pointer or a wrong lock state ends in fail.
Mutexes mutexes;

namespace {

int appmutexes[4096];  // what CreateMutex hands out, in turn: enough for every call of a program

int mutexIndex(CK_VOID_PTR mutex)
{
    if (!front)
        fail("the module called a mutex function");
    const auto* m = static_cast<const int*>(mutex);
    // Elements not handed out yet are refused too: with made at 2, the addresses of elements 0 and
    // 1 pass and that of element 2 fails.
    if (m < appmutexes || m >= appmutexes + mutexes.made)
        fail("the front used a mutex that CreateMutex did not make");
    return static_cast<int>(m - appmutexes);
}

}  // namespace

CK_RV createMutex(CK_VOID_PTR_PTR mutex)
{
    if (!front)
        fail("the module called a mutex function");
    if (mutexes.createFails)
        return CKR_HOST_MEMORY;
    if (mutexes.made == static_cast<int>(std::size(appmutexes)))
        fail("the front made more mutexes than a program's calls can ask for");
    *mutex = &appmutexes[mutexes.made++];
    return CKR_OK;
}
CK_RV destroyMutex(CK_VOID_PTR mutex)
{
    if (mutexes.locked[mutexIndex(mutex)])
        fail("the front destroyed a mutex that it held");
    ++mutexes.destroyed;
    return CKR_OK;
}
CK_RV lockMutex(CK_VOID_PTR mutex)
{
    bool& locked = mutexes.locked[mutexIndex(mutex)];
    if (locked)
        fail("the front locked a mutex again while holding it");
    locked = true;
    ++mutexes.held;
    return CKR_OK;
}
CK_RV unlockMutex(CK_VOID_PTR mutex)
{
    bool& locked = mutexes.locked[mutexIndex(mutex)];
    if (!locked)
        fail("the front unlocked a mutex that it did not hold");
    locked = false;
    --mutexes.held;
    return CKR_OK;
}
CK_RV trapNotify(CK_SESSION_HANDLE, CK_NOTIFICATION, CK_VOID_PTR)
{
    fail("the module called the application's Notify");
}

}  // namespace harness
