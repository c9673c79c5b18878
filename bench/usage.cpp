// CPU time from the kernel's per-process and per-thread clocks; resident
// memory from /proc/self/status.
#include "bench/usage.h"

#include <sys/resource.h>
#include <time.h>

#include <fstream>
#include <string>

namespace BENCH {
namespace {

double CLOCK_SECONDS(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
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
        if (key == wanted) {
            std::int64_t value = -1;
            status >> value;
            return value;
        }
        std::string rest;
        std::getline(status, rest);
    }
    return -1;
}

}  // namespace

std::int64_t RESIDENT_BYTES() {
    const std::int64_t kilobytes = STATUS_FIELD("VmRSS:");
    return kilobytes < 0 ? -1 : kilobytes * 1024;
}

std::int64_t CONTEXT_SWITCHES() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

int THREAD_COUNT() {
    return static_cast<int>(STATUS_FIELD("Threads:"));
}

}  // namespace BENCH
