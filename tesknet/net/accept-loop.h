// The accept loop behind ACCEPT_WAIT and SOCKET::ACCEPT_FROM.
#pragma once

#include <cmath>
#include <cstdint>

#include "tesknet/net.h"
#include "tesknet/platform/platform.h"
#include "tesknet/socket/test-seam.h"

namespace TESK::NET {

// What a time-out in seconds asks of a wait: 0 and +infinity wait without
// limit; a negative value, -infinity and NaN make one attempt; any other
// positive value waits that long.
inline bool WAITS_FOR_EVER(double timeout_seconds) {
    return timeout_seconds == 0 || timeout_seconds == INFINITY;
}

// Accepts on `listener` until a connection is accepted, the time-out passes,
// the accept fails or `still_open()` turns false. A connection that another
// caller took first is "not ready yet", never a block. A timed wait calls
// `pause(seconds_left)` between attempts, which returns by then at the latest
// (a sleep, or a wait for the listener to be readable); a wait without limit
// sleeps in the platform until a connection or the listener's shutdown wakes
// it. Returns the new handle, or -1.
template <typename STILL_OPEN, typename PAUSE>
std::int32_t ACCEPT_LOOP(std::int32_t listener, double timeout_seconds, ADDRESS_RECORD* record,
                         STILL_OPEN still_open, PAUSE pause) {
    const double start = PLATFORM::NOW_SECONDS();
    const bool for_ever = WAITS_FOR_EVER(timeout_seconds);
    for (;;) {
        TESKNET_SEAM(ACCEPT_ATTEMPT);
        const std::int32_t accepted = PLATFORM::ACCEPT_NOW(listener, record);
        if (accepted >= 0) return accepted;
        if (accepted != PLATFORM::WOULD_BLOCK || !still_open()) return -1;
        if (for_ever) {
            PLATFORM::WAIT_READABLE(listener, -1);
            continue;
        }
        // The attempt comes before the clock test, so a negative time-out
        // tries exactly once.
        if (std::isnan(timeout_seconds)) return -1;
        const double elapsed = std::fabs(PLATFORM::NOW_SECONDS() - start);
        if (elapsed >= timeout_seconds) return -1;
        pause(timeout_seconds - elapsed);
    }
}

}  // namespace TESK::NET
