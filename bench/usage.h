// What the process and the calling thread use: CPU time and resident memory.
#pragma once

#include <cstdint>

namespace BENCH {

// CPU seconds used by all threads of the process so far.
double PROCESS_CPU_SECONDS();
// CPU seconds used by the calling thread so far.
double THREAD_CPU_SECONDS();
// Resident memory of the process in bytes (VmRSS), or -1 when unknown.
std::int64_t RESIDENT_BYTES();
// The most resident memory the process has had, in bytes (VmHWM), or -1.
std::int64_t PEAK_RESIDENT_BYTES();
// Context switches of all threads of the process so far, voluntary or not;
// -1 on Windows, where it is not taken (Windows counts them per thread only,
// behind an undocumented call).
std::int64_t CONTEXT_SWITCHES();
// Threads of the process now, or -1 when unknown.
int THREAD_COUNT();

}  // namespace BENCH
