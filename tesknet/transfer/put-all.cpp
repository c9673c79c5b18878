// PUT_ALL: offers bytes to the send buffer until all are queued or the
// time-out passes; what makes the puts wait under a send limit, and what
// keeps a put that gives up from leaving part of an element queued.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "tesknet/socket.h"
#include "tesknet/transfer/rate-window.h"

namespace TESK {

// Runs with outbound.put_mutex held. `timeout` in ms: -1 (or any other negative) one
// attempt, 0 no limit, above 0 that many ms since the call began. The bytes
// are `len / unit` elements of `unit` bytes. An element is started only
// before the time-out and only when the bucket has room for all of it; one
// that was started is finished, however long that takes. An element longer
// than the limit (more than a second's worth, which never fits the bucket
// whole) is therefore started with whatever room there is and then waits for
// the limiter: it can run past the time-out by the time the limit takes to
// move it. true when every byte went (also for none); the whole elements that
// went stay queued either way. A short attempt with no send limit in force
// cannot be mended by waiting (out of memory, or 2 GiB queued) and ends the
// call with false.
std::int32_t SOCKET::PUT_ALL(const void* source, std::int64_t len, std::int32_t unit,
                             std::int32_t timeout) {
    if (!FITS_SEND_BOUND(len)) return 0;
    const auto* next = static_cast<const std::uint8_t*>(source);
    std::int64_t rest = len;
    const double start = PLATFORM::NOW_SECONDS();
    bool first = true;
    while (rest > 0) {
        const std::int64_t into_element = (len - rest) % unit;
        if (into_element == 0 && !first) {
            if (timeout < 0) return 0;
            if (timeout > 0 && std::fabs(PLATFORM::NOW_SECONDS() - start) >= timeout / 1000.0) {
                return 0;
            }
        }
        const std::int32_t limit = send_limit.load();
        const bool fits_bucket = limit <= 0 || unit <= limit;
        // Past the time-out only the element under way may go on.
        const auto offer = static_cast<std::int32_t>(
            std::min<std::int64_t>(into_element == 0 ? rest : unit - into_element,
                                   std::numeric_limits<std::int32_t>::max()));
        const std::int32_t whole = !fits_bucket ? 1 : into_element == 0 ? unit : offer;
        const std::int32_t queued = APPEND_RAW(next, offer, whole);
        next += queued;
        rest -= queued;
        first = false;
        if (rest == 0) break;
        if (queued == offer) continue;
        if (limit <= 0) return 0;
        // At an element's end, one attempt is all a negative time-out allows.
        if (timeout < 0 && (len - rest) % unit == 0) return 0;
        // Nothing but the drain makes room: sleep until it, or the time-out.
        double pause = 0;
        {
            SCOPED_LOCK lock(send_mutex);
            pause = TRANSFER::UNTIL_DRAIN(send_window_time, PLATFORM::NOW_SECONDS());
        }
        if (timeout > 0) {
            const double left = timeout / 1000.0 - std::fabs(PLATFORM::NOW_SECONDS() - start);
            pause = std::min(pause, std::max(left, 0.001));
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(pause));
    }
    return -1;
}

}  // namespace TESK
