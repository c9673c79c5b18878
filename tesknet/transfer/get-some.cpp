// GET_SOME: the get that reads like a socket's receive, taking whatever is
// buffered once at least one byte is.
#include <algorithm>

#include "tesknet/socket.h"
#include "tesknet/socket/deadline.h"

namespace TESK {

// `handle` is read before the look: a connection ends (handle -1) only once
// every byte received on it is buffered, so nothing buffered after a look
// that saw it ended means the stream is over.
std::int32_t SOCKET::GET_SOME(void* data, std::int32_t max_bytes, double timeout_seconds) {
    if (data == nullptr || max_bytes <= 0) return 0;
    const DEADLINE deadline = DEADLINE::SECONDS(timeout_seconds);
    std::uint32_t news = NEWS();
    for (;;) {
        const bool ended = handle.load() == -1;
        const std::int32_t available = AVAILABLE();
        if (available > 0) {
            const std::int32_t got = GET_RAW(data, std::min(available, max_bytes), 0);
            if (got > 0) return got;
        } else if (ended) {
            return -1;
        }
        const double left = deadline.LEFT();
        if (left <= 0) return 0;
        // Straight into the caller's memory, as a receive would.
        const std::int32_t got = AWAIT_BYTES(news, left, data, max_bytes);
        if (got > 0) return got;
    }
}

}  // namespace TESK
