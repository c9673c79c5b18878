// CPU time from the kernel's per-process and per-thread clocks; resident
// memory from /proc/self/status, or on Windows from the working set.
#include "bench/usage.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
// clang-format on
#else
#include <sys/resource.h>
#include <time.h>

#include <fstream>
#include <string>
#endif

namespace BENCH {

#ifdef _WIN32
namespace {

// User plus kernel time, which Windows counts in 100 ns units.
double CPU_SECONDS(FILETIME kernel, FILETIME user) {
    // The two 32-bit halves are joined into one count. The high half is widened before the shift,
    // because shifting a 32-bit value by 32 is undefined.
    const auto units = [](FILETIME time) {
        return static_cast<double>(static_cast<std::uint64_t>(time.dwHighDateTime) << 32 |
                                   time.dwLowDateTime);
    };
    // 25,000,000 units make 2.5 seconds.
    return (units(kernel) + units(user)) * 1e-7;
}

}  // namespace

// The call requires all four outputs, though only kernel and user time are used. Failure gives 0,
// not -1 as in the memory functions.
double PROCESS_CPU_SECONDS() {
    FILETIME created, ended, kernel, user;
    if (::GetProcessTimes(::GetCurrentProcess(), &created, &ended, &kernel, &user) == 0) return 0;
    return CPU_SECONDS(kernel, user);
}

// The pseudo-handle means whichever thread calls, so a thread's time must be read on that thread.
double THREAD_CPU_SECONDS() {
    FILETIME created, ended, kernel, user;
    if (::GetThreadTimes(::GetCurrentThread(), &created, &ended, &kernel, &user) == 0) return 0;
    return CPU_SECONDS(kernel, user);
}

// Not taken: Windows counts context switches per thread only, behind an
// undocumented call.
std::int64_t CONTEXT_SWITCHES() {
    return -1;
}

int THREAD_COUNT() {
    // A thread snapshot covers the whole system whatever process id is passed, hence the filter by
    // owner in the loop.
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = ::GetCurrentProcessId();
    int count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is set beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Thread32First(snapshot, &entry); more;
         more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ++count;
    }
    ::CloseHandle(snapshot);
    return count;
}

std::int64_t RESIDENT_BYTES() {
    PROCESS_MEMORY_COUNTERS counters{};
    if (::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters)) == 0) return -1;
    return static_cast<std::int64_t>(counters.WorkingSetSize);
}

std::int64_t PEAK_RESIDENT_BYTES() {
    PROCESS_MEMORY_COUNTERS counters{};
    if (::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters)) == 0) return -1;
    return static_cast<std::int64_t>(counters.PeakWorkingSetSize);
}

#else
namespace {

double CLOCK_SECONDS(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    // 3 s and 250,000,000 ns give 3.25.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

double PROCESS_CPU_SECONDS() {
    return CLOCK_SECONDS(CLOCK_PROCESS_CPUTIME_ID);
}

double THREAD_CPU_SECONDS() {
    return CLOCK_SECONDS(CLOCK_THREAD_CPUTIME_ID);
}

namespace {

// The number after `wanted` in /proc/self/status, or -1.
std::int64_t STATUS_FIELD(const std::string& wanted) {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        // The key is read up to the next blank and so includes its colon, which `wanted` must have
        // too.
        if (key == wanted) {
            std::int64_t value = -1;
            status >> value;
            return value;
        }
        // Dropping the rest of the line keeps a word inside a value from being taken for a key.
        std::string rest;
        std::getline(status, rest);
    }
    return -1;
}

}  // namespace

std::int64_t RESIDENT_BYTES() {
    const std::int64_t kilobytes = STATUS_FIELD("VmRSS:");
    // The kernel's kB here are 1024 bytes: 51,200 becomes 52,428,800. The -1 is passed on
    // unscaled.
    return kilobytes < 0 ? -1 : kilobytes * 1024;
}

// The high-water mark does not fall when memory is released, so it also reflects earlier work in
// the process.
std::int64_t PEAK_RESIDENT_BYTES() {
    const std::int64_t kilobytes = STATUS_FIELD("VmHWM:");
    return kilobytes < 0 ? -1 : kilobytes * 1024;
}

std::int64_t CONTEXT_SWITCHES() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Adds the switches from blocking and those from preemption. The sum runs from the process's
    // start, so a span needs the difference of two readings.
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

int THREAD_COUNT() {
    // A plain count without a unit, so nothing is scaled and -1 passes through.
    return static_cast<int>(STATUS_FIELD("Threads:"));
}
#endif

}  // namespace BENCH
