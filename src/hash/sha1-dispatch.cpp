// SPDX-License-Identifier: MIT
// The choice, made once per process, of the SHA-1 block function for this CPU.
#include "sha1-blocks.hpp"

#include <iterator>

#ifdef VELMORVAULT_SHA1_X86
#include <cpuid.h>

bool cpuHasShaNi()
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_SSSE3) || !(ecx & bit_SSE4_1))
        return false;
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_SHA);
}

bool cpuHasAvx2Bmi()
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSXSAVE) || !(ecx & bit_AVX))
        return false;
    // The operating system must also save the vector registers' upper halves (XCR0).
    unsigned xcr0, high;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
    static_cast<void>(high);
    if ((xcr0 & 6) != 6)
        return false;
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_AVX2) && (ebx & bit_BMI) &&
           (ebx & bit_BMI2);
}
#endif

// Its bound must be the count the header declares, or the two declarations conflict.
const Sha1BlockFunction sha1blockfunctions[] = {
#ifdef VELMORVAULT_SHA1_X86
    {"ShaNi", sha1BlocksShaNi, cpuHasShaNi},
    {"Avx2Bmi", sha1BlocksAvx2, cpuHasAvx2Bmi},
#endif
    {"Portable", sha1BlocksPortable, [] { return true; }},
};

const Sha1BlockFunction& sha1Choice()
{
    for (const Sha1BlockFunction& f : sha1blockfunctions)
        if (f.runs())
            return f;
    // The last one, the portable build, runs anywhere.
    return sha1blockfunctions[std::size(sha1blockfunctions) - 1];
}

namespace {

Sha1Blocks resolve;

void resolve(uint32_t chain[5], const unsigned char* blocks, size_t count)
{
    Sha1Blocks* const chosen = sha1Choice().blocks;
    SHA1Transform.store(chosen, std::memory_order_relaxed);
    chosen(chain, blocks, count);
}

}  // namespace

std::atomic<Sha1Blocks*> SHA1Transform{resolve};
