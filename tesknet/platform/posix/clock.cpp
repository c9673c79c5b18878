// The monotonic clock and the 1 ms sleeps.
#include <cerrno>
#include <ctime>

#include "tesknet/platform/platform.h"

namespace TESK::PLATFORM {
namespace {

double MONOTONIC_SECONDS() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

double REAL_SECONDS() {
    return MONOTONIC_SECONDS();
}

void SLEEP_ONE_MS() {
    timespec remaining{0, 1000000};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

namespace {

constexpr std::int64_t NANOSECONDS_PER_TICK = 1000000;

std::int64_t MONOTONIC_NANOSECONDS() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

void KEEP_TICK_GRID(std::int64_t& tick) {
    const std::int64_t now_ns = MONOTONIC_NANOSECONDS();
    // A tick of 0 has no grid yet and one still ahead is not due, so both are left alone.
    if (tick == 0 || tick > now_ns) return;
    // Integer division drops the part tick: from 5,000,000 at 8,700,000 ns, three whole ticks give
    // 8,000,000, and the next sleep ends at 9,000,000.
    tick += (now_ns - tick) / NANOSECONDS_PER_TICK * NANOSECONDS_PER_TICK;
}

void SLEEP_UNTIL_NEXT_TICK(std::int64_t& tick) {
    const std::int64_t now_ns = MONOTONIC_NANOSECONDS();
    tick += NANOSECONDS_PER_TICK;
    // With the tick at 5,000,000 and now at 6,400,000, the due time 6,000,000 has passed, so it
    // becomes 7,400,000.
    if (tick < now_ns) tick = now_ns + NANOSECONDS_PER_TICK;
    const timespec due{static_cast<time_t>(tick / 1000000000),
                       static_cast<long>(tick % 1000000000)};
    // The deadline is absolute, so repeating the call after a signal adds no delay. The error is
    // the return value, not errno.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
}

}  // namespace TESK::PLATFORM
