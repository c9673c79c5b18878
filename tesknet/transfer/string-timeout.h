// The per-string time-out of the string-array transfers: the budget starts
// again at the full time-out for every string, and each element transfer gets
// what is left of it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tesknet/platform/platform.h"
#include "tesknet/socket/round-half-even.h"

namespace TESK::TRANSFER {

class STRING_BUDGET {
  public:
    explicit STRING_BUDGET(std::int32_t timeout)
        : timeout_(timeout), seconds_(timeout / 1000.0), start_(PLATFORM::NOW_SECONDS()) {}

    // The time-out for the next element transfer: -1 (one attempt) for any
    // negative time-out, 0 for none, else what is left in ms, rounded half to
    // even but at least 1, so that a nearly spent budget never reads as "no
    // limit".
    std::int32_t PASS_ON() const {
        if (timeout_ < 0) return -1;
        if (timeout_ == 0) return 0;
        return std::max(1, ROUND_HALF_EVEN(seconds_ * 1000.0));
    }

    // Takes the time since the last call (or the start) off the budget and
    // starts timing again; false when a positive time-out has been overrun.
    bool SPEND() {
        const double now = PLATFORM::NOW_SECONDS();
        seconds_ -= std::fabs(now - start_);
        start_ = now;
        return !(timeout_ > 0 && seconds_ < 0);
    }

  private:
    std::int32_t timeout_;
    double seconds_;
    double start_;
};

}  // namespace TESK::TRANSFER
