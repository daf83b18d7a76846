// SPDX-License-Identifier: MIT
// Inside the SHA-1 units: the block functions, and the one this process uses.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Compresses `count` consecutive 64-byte blocks at `blocks` into `chain`. Reads the blocks
// only, and touches no other memory than the chain and its own stack: the message
// schedule lives in registers or on the stack, so the block functions share no state.
using Sha1Blocks = void(uint32_t chain[5], const unsigned char* blocks, std::size_t count);

// The portable block function, built for any CPU of the architecture.
Sha1Blocks sha1BlocksPortable;

#if defined(__x86_64__) || defined(__i386__)
#define VELMORVAULT_SHA1_X86 1
// The same source built for AVX2, BMI1 and BMI2.
Sha1Blocks sha1BlocksAvx2;
// The SHA extensions (with SSSE3 and SSE4.1).
Sha1Blocks sha1BlocksShaNi;

// What cpuid (and, for AVX2, the operating system's XCR0) reports.
bool cpuHasShaNi();
bool cpuHasAvx2Bmi();
#endif

struct Sha1BlockFunction {
    const char* name;
    Sha1Blocks* blocks;
    bool (*runs)();  // whether this CPU can run it
};

// Every block function of the architecture, fastest first: the dispatch takes the first
// one that the CPU runs. Defined once, in sha1-dispatch.cpp, which the tests and the
// benchmarks link too: an inline table would be a second definition beside the
// library's in their programs, which MinGW's linker refuses under LTO.
#ifdef VELMORVAULT_SHA1_X86
inline constexpr std::size_t sha1blockfunctioncount = 3;
#else
inline constexpr std::size_t sha1blockfunctioncount = 1;
#endif
extern const Sha1BlockFunction sha1blockfunctions[sha1blockfunctioncount];

// The dispatch's choice for this CPU.
const Sha1BlockFunction& sha1Choice();

// The block function of this process: the first compression makes the choice.
// Atomic, as threads may make their first compressions at once; each stores the
// same choice, and a relaxed load is a plain load.
extern std::atomic<Sha1Blocks*> SHA1Transform;
