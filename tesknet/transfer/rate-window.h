// The leaky bucket behind a send or receive limit, and the rate window behind
// SEND_RATE and RECV_RATE. PUT_RAW and GET_RAW call these with their
// direction's mutex held; a limit of 0 or below means no limit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "tesknet/socket/round-half-even.h"

namespace TESK::TRANSFER {

// Drains the bucket `level` by a tenth of `limit` when 0.1 s have passed
// since `drain_time`, once per call however long ago that was, then clips
// `len` to the room left. Returns the bytes allowed: `len`, fewer, or 0 when
// the bucket is full (also after the limit was lowered). The level is kept
// in whole bytes, rounded half to even; `carry` keeps what that rounding left
// over (within half a byte either way), so that the drains add up to exactly
// a tenth of the limit each and a limit of a few bytes per second, whose
// tenth rounds to 0, drains at its rate too.
inline std::int32_t ADMIT(std::int32_t limit, std::int32_t& level, double& carry,
                          double& drain_time, double now, std::int32_t len) {
    if (limit <= 0) return len;
    if (std::fabs(now - drain_time) >= 0.1) {
        drain_time = now;
        const double exact = std::max(0.0, level + carry - limit / 10.0);
        level = ROUND_HALF_EVEN(exact);
        carry = exact - level;
    }
    if (static_cast<std::int64_t>(len) + level <= limit) return len;
    if (level >= limit) return 0;
    return limit - level;
}

// Seconds until the bucket drained at `drain_time` drains again (at least a
// millisecond): how long a transfer the bucket holds back may sleep.
inline double UNTIL_DRAIN(double drain_time, double now) {
    return std::max(0.001, 0.1 - std::fabs(now - drain_time));
}

// Ends the rate window once it has lasted 1 s: `rate` becomes the bytes of the
// window that just ended divided by its length, and a new window starts now.
// Without a limit the bucket level is only a byte count and restarts too.
inline void ROLL_OVER(std::int32_t limit, std::int32_t& level, std::int64_t& window_bytes,
                      double& rate_time, std::int32_t& rate, double now) {
    const double length = std::fabs(now - rate_time);
    if (length < 1.0) return;
    rate = ROUND_HALF_EVEN(static_cast<double>(window_bytes) / length);
    window_bytes = 0;
    if (limit <= 0) level = 0;
    rate_time = now;
}

// Counts `len` transferred bytes in the bucket and in the rate window. The
// level saturates at the int32 maximum (reachable only without a limit).
inline void COUNT(std::int32_t& level, std::int64_t& window_bytes, std::int32_t len) {
    constexpr std::int64_t largest = std::numeric_limits<std::int32_t>::max();
    level = static_cast<std::int32_t>(std::min(largest, static_cast<std::int64_t>(level) + len));
    window_bytes += len;
}

}  // namespace TESK::TRANSFER
