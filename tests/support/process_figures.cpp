/*
 * Reads thread count, resident memory and CPU time of the running process, from the Win32 calls on
 * Windows and from /proc and getrusage elsewhere. Each call takes a fresh reading and keeps
 * nothing, so a test compares two of them itself.
 */
#include "support/process_figures.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
// clang-format on
#else
#include <sys/resource.h>

#include <fstream>
#include <string>
#endif

namespace TESK_TEST {

#ifdef _WIN32

// Wine opens files in its server process, so /proc/self would describe the
// server: the figures come from the Windows calls instead.
long PROCESS_THREADS() {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = ::GetCurrentProcessId();
    long count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless dwSize is set beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Thread32First(snapshot, &entry); more;
         more = ::Thread32Next(snapshot, &entry)) {
        // The snapshot holds the threads of the whole system, whatever process id it was given, so
        // they are filtered by owner.
        if (entry.th32OwnerProcessID == self) ++count;
    }
    ::CloseHandle(snapshot);
    return count;
}

long RESIDENT_KIB() {
    PROCESS_MEMORY_COUNTERS counters{};
    if (::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters)) == 0) return -1;
    return static_cast<long>(counters.WorkingSetSize / 1024);
}

double PROCESS_CPU_SECONDS() {
    FILETIME created{};
    FILETIME ended{};
    FILETIME kernel{};
    FILETIME user{};
    ::GetProcessTimes(::GetCurrentProcess(), &created, &ended, &kernel, &user);
    const auto ticks = [](const FILETIME& time) {
        // FILETIME splits a 64-bit count into two halves; joined, 15000000 ticks make 1.5 seconds.
        return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;  // 100 ns ticks
}

#else

namespace {

// A "Name:   value" figure of /proc/self/status, or -1.
long STATUS_FIGURE(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The colon keeps a longer name with the same start from matching. stol skips the blanks
        // and stops at the unit: "VmRSS:    5120 kB" gives 5120.
        if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

}  // namespace

long PROCESS_THREADS() {
    return STATUS_FIGURE("Threads");
}

long RESIDENT_KIB() {
    return STATUS_FIGURE("VmRSS");
}

double PROCESS_CPU_SECONDS() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

#endif

}  // namespace TESK_TEST
