// SPDX-License-Identifier: MIT
// Inside the sha1 unit: the block functions that SHA1Transform chooses between.
#pragma once

#include <cstddef>
#include <cstdint>

// Compresses `count` consecutive 64-byte blocks at `blocks` into `chain`, working in
// `workspace`, the unit's one 64-byte scratch block. Reads the blocks only.
using Sha1Blocks = void(uint32_t chain[5], const unsigned char* blocks, std::size_t count, uint32_t workspace[16]);

#if defined(__x86_64__) || defined(__i386__)
#define VELMORVAULT_SHA1_SHANI 1
// With the SHA extensions (and SSSE3, SSE4.1): the caller must have checked the CPU.
// Keeps the schedule in registers and leaves `workspace` alone.
Sha1Blocks sha1BlocksShaNi;
#endif
