// PUT_ALL: offers bytes to PUT_RAW until all are queued or the time-out
// passes; what makes the puts wait under a send limit.
#include <algorithm>
#include <cmath>
#include <limits>

#include "tesknet/socket.h"

namespace TESK {

// `timeout` in ms: -1 (or any other negative) one attempt, 0 no limit, above
// 0 that many ms since the call began. true when every byte went (also for
// none); the bytes that went stay queued either way. A short attempt with no
// send limit in force cannot be mended by waiting (out of memory, or 2 GiB
// queued) and ends the call with false.
std::int32_t SOCKET::PUT_ALL(const void* source, std::int64_t len, std::int32_t timeout) {
    const auto* next = static_cast<const std::uint8_t*>(source);
    std::int64_t rest = len;
    const double start = PLATFORM::NOW_SECONDS();
    while (rest > 0) {
        const auto offer = static_cast<std::int32_t>(
            std::min<std::int64_t>(rest, std::numeric_limits<std::int32_t>::max()));
        const std::int32_t queued = PUT_RAW(next, offer);
        next += queued;
        rest -= queued;
        if (rest == 0) break;
        if (send_limit.load() <= 0) return 0;
        if (timeout != 0 && std::fabs(PLATFORM::NOW_SECONDS() - start) >= timeout / 1000.0) {
            return 0;
        }
        PLATFORM::SLEEP_ONE_MS();
    }
    return -1;
}

}  // namespace TESK
