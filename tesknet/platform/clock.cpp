// The monotonic clock, replaceable in tests, and the 1 ms sleep.
#include <cerrno>
#include <ctime>

#include <atomic>

#include "tesknet/platform/platform.h"

namespace TESK::PLATFORM {
namespace {

double MONOTONIC_SECONDS() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Never holds null, since REPLACE_CLOCK stores MONOTONIC_SECONDS in place of one, so NOW_SECONDS
// calls what it loads unchecked.
std::atomic<double (*)()> current_clock{&MONOTONIC_SECONDS};

}  // namespace

double NOW_SECONDS() { return current_clock.load(std::memory_order_acquire)(); }

void REPLACE_CLOCK(double (*clock)()) {
    current_clock.store(clock != nullptr ? clock : &MONOTONIC_SECONDS, std::memory_order_release);
}

void SLEEP_ONE_MS() {
    timespec remaining{0, 1000000};
    // nanosleep writes the unslept time back into `remaining`, so a signal resumes the sleep and
    // does not restart it.
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace TESK::PLATFORM
