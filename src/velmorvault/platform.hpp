// SPDX-License-Identifier: MIT
// The C library calls that differ between POSIX and Windows, one function
// each (platform.cpp). The random sequence needs none: srand and rand are the
// same calls everywhere, though each runtime's sequence is its own.
#pragma once

#include <cstddef>
#include <ctime>

// Breaks `t` down into UTC.
void toUtc(std::time_t t, std::tm& utc);

// Sleeps for a fiftieth of a second.
void pauseBriefly();

// The C runtime's printf (to standard output), snprintf and sscanf. MinGW's
// C++ headers put MinGW's own versions in their place, which allocate.
[[gnu::format(printf, 1, 2)]] int print(const char* format, ...);
[[gnu::format(printf, 3, 4)]] int formatText(char* out, std::size_t size, const char* format, ...);
[[gnu::format(scanf, 2, 3)]] int scanText(const char* text, const char* format, ...);
