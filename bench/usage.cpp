// CPU time from the kernel's per-process and per-thread clocks; resident
// memory from /proc/self/status.
#include "bench/usage.h"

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

std::int64_t RESIDENT_BYTES() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            std::int64_t kilobytes = -1;
            status >> kilobytes;
            return kilobytes < 0 ? -1 : kilobytes * 1024;
        }
        std::string rest;
        std::getline(status, rest);
    }
    return -1;
}

}  // namespace BENCH
