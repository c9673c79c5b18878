// GET_RAW, SKIP and PEEK_AT: copying and removing bytes at the front of the
// receive buffer.
#include <cstring>

#include "tesknet/socket.h"
#include "tesknet/transfer/rate-window.h"

namespace TESK {

// The limiter and the rate window run even when too few bytes are buffered
// and nothing is copied. Peeked bytes are neither counted in the bucket nor
// in the rate.
std::int32_t SOCKET::GET_RAW(void* destination, std::int32_t len, std::int32_t peek) {
    const std::int32_t got = TAKE_RAW(destination, len, peek);
    if (got > 0 && peek == 0) ROOM_MADE();
    return got;
}

std::int32_t SOCKET::TAKE_RAW(void* destination, std::int32_t len, std::int32_t peek) {
    if (len <= 0) return 0;
    SCOPED_LOCK lock(recv_mutex);
    const double now = PLATFORM::NOW_SECONDS();
    const std::int32_t limit = recv_limit.load();
    len =
        TRANSFER::ADMIT(limit, recv_window_count, inbound.drain_carry, recv_window_time, now, len);
    if (len == 0) return 0;
    TRANSFER::ROLL_OVER(limit, recv_window_count, inbound.window_bytes, recv_rate_time,
                        recv_rate_count, now);
    if (len > AVAILABLE()) return 0;
    const std::int32_t start = recv_start.load();
    std::memcpy(destination, recv_data + start, static_cast<std::size_t>(len));
    if (peek == 0) {
        recv_start.store(start + len);
        TRANSFER::COUNT(recv_window_count, inbound.window_bytes, len);
    }
    return len;
}

std::int32_t SOCKET::SKIP(std::int32_t n) {
    if (n < 0) return 0;
    {
        SCOPED_LOCK lock(recv_mutex);
        if (n > AVAILABLE()) return 0;
        recv_start.store(recv_start.load() + n);
    }
    ROOM_MADE();
    return -1;
}

void SOCKET::DISCARD() {
    {
        SCOPED_LOCK lock(recv_mutex);
        recv_start.store(recv_end.load());
        INCOMING message;
        while (recv_datagrams.FRONT(0, message)) recv_datagrams.TAKEN(message, 0);
        inbound.discarding_until.clear();
    }
    DROP_QUEUED_SENDS();
    ROOM_MADE();
}

// Copies `len` bytes from `offset` bytes behind the first unread one when
// that many are buffered, leaving them unread. Returns `len`, else 0. No
// limit applies and no counter moves.
std::int32_t SOCKET::PEEK_AT(std::int64_t offset, void* destination, std::int32_t len) {
    if (len <= 0 || offset < 0) return 0;
    SCOPED_LOCK lock(recv_mutex);
    if (offset + len > AVAILABLE()) return 0;
    std::memcpy(destination, recv_data + recv_start.load() + offset, static_cast<std::size_t>(len));
    return len;
}

}  // namespace TESK
