// The send worker: hands what the puts queued to the platform, parks when the
// sender is held, and drops the queue and closes when a send fails.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tesknet/socket.h"

namespace TESK {

void SOCKET::SEND_WORKER(void* object) {
    auto* self = static_cast<SOCKET*>(object);
    PLATFORM::USE_PRECISE_SLEEPS();
    std::int64_t tick = 0;
    while (self->stopping.load() == 0) {
        PLATFORM::SLEEP_UNTIL_NEXT_TICK(tick);
        self->SEND_CYCLE();
    }
}

// The worker sends from its own copy of the pending range, taken under
// send_mutex, so that puts may grow and move send_data meanwhile without
// waiting for the network. A stream send takes at most SEND_SLICE_BYTES; the
// rest goes in the following cycles. In kind 2 everything pending is one
// datagram; a range too large for one datagram can never go and is dropped.
// send_segments cuts the range at each PUT_DATAGRAM, so such a datagram
// always goes alone, and gives its destination.
void SOCKET::SEND_CYCLE() {
    if (hold_state.load() == -1) PARK_SENDER();
    if (handle.load() == -1) return;

    const std::int32_t current_kind = kind.load();
    OUTGOING next;  // datagram hook: what this send takes, and where it goes
    std::int32_t n = 0;
    {
        SCOPED_LOCK lock(send_mutex);
        next = send_segments.NEXT(send_end.load() - send_start.load());
        if (!next.addressed && send_to.load() != nullptr) {
            next.to = *send_to.load();
            next.addressed = true;
        }
        n = next.length;
        if (current_kind != 2) n = std::min(n, SEND_SLICE_BYTES);
        if (current_kind == 2 && n > PLATFORM::MAX_DATAGRAM) {
            send_start.store(0);
            send_end.store(0);
            send_segments.CLEAR();
            return;
        }
        if (n > send_copy_allocated) {
            const std::int32_t size = std::max(n, std::min(SEND_SLICE_BYTES, 2 * n));
            auto* grown =
                static_cast<std::uint8_t*>(std::realloc(send_copy, static_cast<std::size_t>(size)));
            if (grown == nullptr) return;  // try again next cycle
            send_copy = grown;
            send_copy_allocated = size;
        }
        if (n > 0)
            std::memcpy(send_copy, send_data + send_start.load(), static_cast<std::size_t>(n));
    }
    if (n == 0 && !next.datagram) return;
    if (current_kind == 2 && !next.addressed) return;

    std::uint32_t closes_seen = 0;
    const std::int32_t fd = ENTER_HANDLE(send_using, closes_seen);
    if (fd == -1) return;
    const std::int32_t sent = current_kind == 2 ? PLATFORM::SEND_TO(fd, send_copy, n, next.to)
                                                : PLATFORM::SEND(fd, send_copy, n);
    LEAVE_HANDLE(send_using);

    const bool failed = (current_kind == 0 && sent <= 0) || (current_kind == 1 && sent == -1);
    if (failed) {
        {
            SCOPED_LOCK lock(send_mutex);
            // A close by another party that made this send fail leaves the
            // queue in place, as CLOSE keeps unsent bytes.
            if (closes_made.load() != closes_seen) return;
            send_start.store(0);
            send_end.store(0);
            send_segments.CLEAR();
        }
        // No drain wait: only this worker could send what a put queues now.
        CLOSE_CONNECTION(false, closes_seen);
        return;
    }
    if (sent > 0 || (sent == 0 && next.datagram)) {
        SCOPED_LOCK lock(send_mutex);
        send_start.store(send_start.load() + sent);
        send_segments.SENT(next, sent);
        if (send_start.load() == send_end.load()) {
            send_start.store(0);
            send_end.store(0);
        }
        send_progress.fetch_add(1);
    }
}

}  // namespace TESK
