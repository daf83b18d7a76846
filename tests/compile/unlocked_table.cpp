// SPDX-License-Identifier: MIT
// Keeps the front's thread-safety analysis honest: built with
// VELMORVAULT_BREAK_CONTRACT, this unit asks for the next handle without the
// table's lock, and the clang-tsa build must refuse it (a CTest case that is
// expected to fail); built without, the same unit with the lock held must build.
#include "front/front.hpp"

CK_SESSION_HANDLE handleForTheCheck()
{
#ifdef VELMORVAULT_BREAK_CONTRACT
    return nextHandle();
#else
    Held held = {};
    if (CK_RV refused = CKR_OK; !take(tablelock, held, refused))
        return CK_INVALID_HANDLE;
    const CK_SESSION_HANDLE h = nextHandle();
    give(tablelock, held);
    return h;
#endif
}
