// SPDX-License-Identifier: MIT
// The front's lock contract as Clang's thread-safety analysis reads it: a
// lock is a capability, the named locks' order is declared, and a function
// that needs one held says so. Empty for every other compiler (g++ builds the
// libraries); the clang-tsa preset builds the front with the analysis as an error.
#pragma once

#if defined(__clang__)
#define VELMORVAULT_TSA(x) __attribute__((x))
#else
#define VELMORVAULT_TSA(x)
#endif

#define CAPABILITY(name) VELMORVAULT_TSA(capability(name))
#define ACQUIRED_AFTER(...) VELMORVAULT_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VELMORVAULT_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VELMORVAULT_TSA(locks_excluded(__VA_ARGS__))
#define RELEASE(...) VELMORVAULT_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELMORVAULT_TSA(try_acquire_capability(__VA_ARGS__))
// For code whose locks the analysis cannot follow (a list of locks chosen at
// run time, a lock taken only when a callback allows); its lockdep asserts and
// the ThreadSanitizer suites check it instead.
#define NO_THREAD_SAFETY_ANALYSIS VELMORVAULT_TSA(no_thread_safety_analysis)
