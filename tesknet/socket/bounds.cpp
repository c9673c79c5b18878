// The backlog bounds a server sets, the send queue's size and the wait for
// it to drain.
#include <algorithm>

#include "tesknet/socket.h"
#include "tesknet/socket/deadline.h"

namespace TESK {

void SOCKET::SET_RECEIVE_BOUND(std::int32_t bytes) {
    inbound.bound.store(bytes < 0 ? -1 : bytes);
    ROOM_MADE();  // a worker waiting at a lower bound takes more now
}

std::int32_t SOCKET::RECEIVE_BOUND() {
    const std::int32_t bound = inbound.bound.load();
    if (bound >= 0) return bound;
    return paced.load() != 0 ? 0 : RECEIVE_BACKLOG_BYTES;
}

void SOCKET::SET_SEND_BOUND(std::int32_t bytes) {
    outbound.bound.store(std::max(0, bytes));
}

std::int32_t SOCKET::SEND_BOUND() {
    return outbound.bound.load();
}

bool SOCKET::FITS_SEND_BOUND(std::int64_t len) {
    const std::int32_t bound = outbound.bound.load();
    return bound <= 0 || SEND_QUEUED() + len <= bound;
}

// End before start: a send moves the start, and an emptied queue stores 0 in
// the end before the start, so the count is never too large for long.
std::int32_t SOCKET::SEND_QUEUED() {
    const std::int32_t end = send_end.load();
    const std::int32_t start = send_start.load();
    return std::max(0, end - start);
}

// Sends that moved bytes and closes are news; a hold is news too, since a
// held sender drains nothing.
std::int32_t SOCKET::WAIT_SENT(std::int32_t at_most, double timeout_seconds) {
    const DEADLINE deadline = DEADLINE::SECONDS(timeout_seconds);
    std::uint32_t news = NEWS();
    for (;;) {
        if (SEND_QUEUED() <= std::max(0, at_most)) return -1;
        if (handle.load() == -1 || hold_state.load() == -1) return 0;
        const double left = deadline.LEFT();
        if (left <= 0) return 0;
        AWAIT_NEWS(news, left);
    }
}

}  // namespace TESK
