// NOW_SECONDS and the clock a test may put in its place, the same on every
// system: each system's folder provides REAL_SECONDS.
#include <atomic>

#include "tesknet/platform/platform.h"

namespace TESK::PLATFORM {
namespace {

std::atomic<double (*)()> current_clock{&REAL_SECONDS};

}  // namespace

double NOW_SECONDS() {
    return current_clock.load(std::memory_order_acquire)();
}

void REPLACE_CLOCK(double (*clock)()) {
    current_clock.store(clock != nullptr ? clock : &REAL_SECONDS, std::memory_order_release);
}

}  // namespace TESK::PLATFORM
