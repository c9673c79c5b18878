// How long each WSAPoll of a Winsock wait may last. Plain arithmetic, apart
// from the calls, so that its edges can be checked on any system.
#pragma once

#include <cmath>
#include <cstdint>

namespace TESK::PLATFORM::WINDOWS {

// The next slice in milliseconds of a wait of `milliseconds` (negative:
// without limit) that has lasted `waited_ms` on the high-resolution counter,
// at most `longest`: 0 for a wait of 0, which looks once and never waits;
// what is left, rounded up so the wait never ends before its time; -1 once
// a timed wait is over.
inline int NEXT_SLICE_MS(std::int32_t milliseconds, double waited_ms, int longest) {
    if (milliseconds < 0) return longest;
    if (milliseconds == 0) return 0;
    const double left = milliseconds - waited_ms;
    if (left <= 0) return -1;
    return static_cast<int>(std::ceil(std::fmin(left, longest)));
}

}  // namespace TESK::PLATFORM::WINDOWS
