// SPDX-License-Identifier: MIT
// The C library calls that differ between POSIX and Windows, one function
// each (here, or in platform.cpp). The random sequence needs none: srand and
// rand are the same calls everywhere, though each runtime's sequence is its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// Breaks `t` down into UTC.
void toUtc(std::time_t t, std::tm& utc);

// True in a process started in secure-execution mode (set-user-ID,
// set-group-ID, or given file capabilities), whose environment is its
// caller's, not its own. Always false on Windows, which has no such mode.
bool secureExecution();

// A word of the calling thread's own, 0 until it sets one. MinGW's
// thread_local is emulated with the C library's allocator, so on Windows it
// is a TLS slot taken when the DLL is loaded; the thread's last error stays.
std::uintptr_t threadWord();
void setThreadWord(std::uintptr_t word);

// Sleeps for a fiftieth of a second.
void pauseBriefly();
// Sleeps for `ms` milliseconds; the sleep is no cancellation point, as the
// front may hold a lock around it.
void sleepFor(std::uint32_t ms);

// The trace's writes: each line one write of its own, made only if it can be
// made at once, else the line is dropped (a full pipe, a reader that has
// gone, a closed descriptor). Neither function raises SIGPIPE in the process
// (the SIGPIPE of its own write is taken back; one that was pending before is
// left as it was), is a cancellation point, changes errno or a descriptor's
// flags, or allocates. On Windows, a plain write (WriteFile for a file).
// To standard output (`fd` 1) or standard error (2), whatever they are.
void writeStream(int fd, const char* text, std::size_t size);
// Appended to the file at `path`, opened for this line alone: created with
// mode 0600 if it does not exist, closed across exec, never made the
// controlling terminal, and, for a FIFO, opened without waiting for a reader.
// On POSIX a symbolic link as the last component is not followed.
// False when the file cannot be opened.
bool appendToFile(const char* path, const char* text, std::size_t size);

// The C runtime's own printf (to standard output), snprintf and sscanf. In
// C++, MinGW's headers put MinGW's own versions in their place, which allocate.
template <class... Args>
int print(const char* format, Args... args)
{
#ifdef _WIN32
    return __ms_printf(format, args...);
#else
    return std::printf(format, args...);
#endif
}

template <class... Args>
int formatText(char* out, std::size_t size, const char* format, Args... args)
{
#ifdef _WIN32
    // msvcrt's leaves the text unterminated when it is cut.
    const int n = _snprintf(out, size - 1, format, args...);
    out[size - 1] = '\0';
    return n;
#else
    return std::snprintf(out, size, format, args...);
#endif
}

template <class... Args>
int scanText(const char* text, const char* format, Args... args)
{
#ifdef _WIN32
    return __ms_sscanf(text, format, args...);
#else
    return std::sscanf(text, format, args...);
#endif
}
