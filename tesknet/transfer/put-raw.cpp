// PUT_RAW: the one primitive behind every put; applies the send limit and
// keeps the send rate.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "tesknet/socket.h"
#include "tesknet/transfer/rate-window.h"

namespace TESK {

std::int32_t SOCKET::PUT_RAW(const void* source, std::int32_t len) {
    if (len <= 0) return 0;
    SCOPED_LOCK put(outbound.put_mutex);
    if (!FITS_SEND_BOUND(len)) return 0;
    return APPEND_RAW(source, len, 1);
}

std::int32_t SOCKET::APPEND_RAW(const void* source, std::int32_t len, std::int32_t unit) {
    bool was_empty = false;
    std::int32_t sent_now = 0;
    {
        std::unique_lock<std::mutex> turn = TRY_SEND_TURN(len);
        len = APPEND_SEND(source, len, unit, was_empty, turn.owns_lock() ? &sent_now : nullptr);
    }
    if (sent_now > 0) NOTE_SENT();
    // An idle sender waits for the first byte of a new queue.
    // So does one for TLS records the put's own send left unsent.
    if ((was_empty && len > sent_now) || TLS_RECORDS_PENDING()) WAKE_WORKERS();
    return len;
}

// Runs with outbound.put_mutex held. Under a limit that clips the call, the bytes let
// through are cut down to whole `unit`s; a `unit` longer than `len` lets
// `len` bytes through only when the bucket has room for all of `unit`
// (the caller appends the rest of that unit next, still holding outbound.put_mutex,
// and only puts raise the bucket). A put that queues nothing (bucket full, or
// the buffer cannot grow) ends no rate window.
std::int32_t SOCKET::APPEND_SEND(const void* source, std::int32_t len, std::int32_t unit,
                                 bool& was_empty, std::int32_t* sent_now) {
    if (len <= 0) return 0;
    SCOPED_LOCK lock(send_mutex);
    const double now = PLATFORM::NOW_SECONDS();
    const std::int32_t limit = send_limit.load();
    const std::int32_t wanted = std::max(len, unit);
    std::int32_t allowed = TRANSFER::ADMIT(limit, send_window_count, outbound.drain_carry,
                                           send_window_time, now, wanted);
    if (allowed < wanted) allowed -= allowed % unit;
    len = std::min(len, allowed);
    if (len == 0) return 0;

    // Room for all of it first, also when the put sends some itself: a put
    // that cannot be queued sends nothing, so no element or line is cut.
    if (!MAKE_SEND_ROOM(len)) return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(source);
    std::int32_t taken = 0;
    if (sent_now != nullptr && send_start.load() == send_end.load() &&
        !send_segments.HOLDS_DATAGRAMS()) {
        taken = SEND_DIRECTLY(bytes, len);
        *sent_now = taken;
    }
    TRANSFER::ROLL_OVER(limit, send_window_count, outbound.window_bytes, send_rate_time,
                        send_rate_count, now);
    if (taken < len) {
        const std::int32_t end = send_end.load();
        was_empty = send_start.load() == end;
        std::memcpy(send_data + end, bytes + taken, static_cast<std::size_t>(len - taken));
        send_end.store(end + len - taken);
    }
    TRANSFER::COUNT(send_window_count, outbound.window_bytes, len);
    return len;
}

}  // namespace TESK
