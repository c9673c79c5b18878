// The time-outs of the waiting calls as one deadline: the seconds rule (0 or
// +infinity no limit; negative, -infinity or NaN one look; above 0 that many
// seconds) and the milliseconds rule of the typed and string-array transfers
// (any negative one attempt, 0 no limit, above 0 that many ms). Time is read
// on NOW_SECONDS, the clock a test may replace, and an elapsed time is the
// distance on it in either direction.
#pragma once

#include <cmath>
#include <cstdint>

#include "tesknet/platform/platform.h"

namespace TESK {

class DEADLINE {
  public:
    static DEADLINE SECONDS(double timeout_seconds) {
        if (timeout_seconds == 0 || timeout_seconds == INFINITY) return DEADLINE(INFINITY);
        if (!(timeout_seconds > 0)) return DEADLINE(-1.0);
        return DEADLINE(timeout_seconds);
    }
    static DEADLINE MILLISECONDS(std::int32_t timeout) {
        if (timeout == 0) return DEADLINE(INFINITY);
        if (timeout < 0) return DEADLINE(-1.0);
        return DEADLINE(timeout / 1000.0);
    }

    // true for a time-out that allows one look only.
    bool ONE_LOOK() const { return seconds_ < 0; }
    // Seconds left before the deadline: +infinity without a limit, 0 once
    // it has passed (at once for one look).
    double LEFT() const {
        if (seconds_ < 0) return 0;
        if (seconds_ == INFINITY) return INFINITY;
        const double left = seconds_ - std::fabs(PLATFORM::NOW_SECONDS() - start_);
        return left > 0 ? left : 0;
    }
    bool PASSED() const { return LEFT() <= 0; }

  private:
    explicit DEADLINE(double seconds)
        : seconds_(seconds),
          start_(seconds > 0 && seconds != INFINITY ? PLATFORM::NOW_SECONDS() : 0) {}
    double seconds_;
    double start_;
};

}  // namespace TESK
