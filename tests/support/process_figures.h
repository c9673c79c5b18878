// Figures of this process that the load tests compare before and after.
#pragma once

namespace TESK_TEST {

// Threads of this process, or -1 when the system does not tell.
long PROCESS_THREADS();

// Resident memory of this process in KiB (the working set on Windows), or -1.
long RESIDENT_KIB();

// CPU time this process has used so far, user and system, in seconds.
double PROCESS_CPU_SECONDS();

}  // namespace TESK_TEST
