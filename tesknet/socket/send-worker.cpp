// The send worker: hands what the puts queued to the platform, parks when the
// sender is held, and drops the queue and closes when a send fails.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tesknet/socket.h"
#include "tesknet/socket/test-seam.h"

namespace TESK {
namespace {

// How long one wait for a full connection to take bytes again may last before
// the worker looks at a hold request or the stop again.
constexpr std::int32_t WRITABLE_WAIT_MS = 10;

}  // namespace

void SOCKET::SEND_WORKER(void* object) {
    auto* self = static_cast<SOCKET*>(object);
    PLATFORM::USE_PRECISE_SLEEPS();
    std::int64_t tick = 0;
    bool full = false;
    while (self->stopping.load() == 0) {
        if (full) {
            self->AWAIT_WRITABLE();
        } else {
            self->WAIT_FOR_SEND_WORK();
        }
        // Unpaced: no tick, so bytes go as soon as they are pending or the
        // connection takes bytes again.
        if (self->paced.load() != 0) PLATFORM::SLEEP_UNTIL_NEXT_TICK(tick);
        full = self->SEND_CYCLE();
    }
}

void SOCKET::AWAIT_WRITABLE() {
    CLOSE_COUNT closes_seen = 0;
    const std::int32_t fd = ENTER_HANDLE(send_using, closes_seen);
    if (fd == -1) return;
    PLATFORM::WAIT_WRITABLE(fd, WRITABLE_WAIT_MS);
    LEAVE_HANDLE(send_using);
}

// Copies the next range to send into send_copy and returns its length: at most
// SEND_SLICE_BYTES of a stream, everything pending as one datagram in kind 2
// (a range too large for one datagram can never go and is dropped), 0 when
// there is nothing to send or no memory for the copy (tried again next cycle).
std::int32_t SOCKET::COPY_NEXT_SEND(std::int32_t current_kind) {
    SCOPED_LOCK lock(send_mutex);
    std::int32_t n = send_end.load() - send_start.load();
    if (current_kind != 2) n = std::min(n, SEND_SLICE_BYTES);
    if (current_kind == 2 && n > PLATFORM::MAX_DATAGRAM) {
        send_end.store(0);
        send_start.store(0);
        return 0;
    }
    if (n > send_copy_allocated) {
        const std::int32_t size = std::max(n, std::min(SEND_SLICE_BYTES, 2 * n));
        auto* grown =
            static_cast<std::uint8_t*>(std::realloc(send_copy, static_cast<std::size_t>(size)));
        if (grown == nullptr) return 0;
        send_copy = grown;
        send_copy_allocated = size;
    }
    if (n > 0) std::memcpy(send_copy, send_data + send_start.load(), static_cast<std::size_t>(n));
    return n;
}

// The worker sends from its own copy of the pending range, so that puts may
// grow and move send_data meanwhile without waiting for the network. The send
// never blocks: what the system does not take now stays queued, and the
// worker waits for the connection to take bytes again (a would-block is never
// a failure). Returns true when the connection took less than was offered.
// The worker parks holding the send turn, so that no put sends while it is
// held.
bool SOCKET::SEND_CYCLE() {
    std::lock_guard<std::mutex> turn(send_turn);
    if (hold_state.load() == -1) PARK_SENDER();
    return SEND_ONCE();
}

bool SOCKET::SEND_ONCE() {
    if (handle.load() == -1) return false;

    TESKNET_SEAM(SEND_BEFORE_ENTER);
    CLOSE_COUNT closes_seen = 0;
    const std::int32_t fd = ENTER_HANDLE(send_using, closes_seen);
    if (fd == -1) return false;
    const std::int32_t current_kind = kind.load();
    ADDRESS_RECORD* destination = send_to.load();
    // Unpaced, a stream sends the rest of its copy before copying again, so
    // a connection that takes a little at a time costs no copy per send.
    const bool reuse_copy = current_kind == 0 && paced.load() == 0;
    std::int32_t n = 0;
    const std::uint8_t* from = send_copy;
    if (reuse_copy && send_copy_left > 0) {
        n = send_copy_left;
        from = send_copy + send_copy_at;
    } else {
        n = COPY_NEXT_SEND(current_kind);
        from = send_copy;  // the copy may have moved
        send_copy_at = 0;
        send_copy_left = reuse_copy ? n : 0;
    }
    if (n == 0 || (current_kind == 2 && destination == nullptr)) {
        LEAVE_HANDLE(send_using);
        return false;
    }
    const std::int32_t sent = current_kind == 2 ? PLATFORM::SEND_TO(fd, from, n, *destination)
                                                : PLATFORM::SEND(fd, from, n);
    if (sent > 0 && reuse_copy) {
        send_copy_at += sent;
        send_copy_left -= sent;
    }
    if (sent > 0) {
        SCOPED_LOCK lock(send_mutex);
        send_start.store(send_start.load() + sent);
        if (send_start.load() == send_end.load()) {
            send_end.store(0);
            send_start.store(0);
        }
        send_progress.fetch_add(1);
    }
    LEAVE_HANDLE(send_using);
    // A draining CLOSE waits for this when unpaced, and a put's own send
    // looks at when the last one was.
    if (sent > 0 && paced.load() == 0) {
        sent_receive_mark.store(receives_stored.load());
        last_sent_at.store(PLATFORM::REAL_SECONDS());
        ANNOUNCE_NEWS();
    }

    if (sent == PLATFORM::WOULD_BLOCK) return true;
    if (sent == -1 && current_kind != 2) {
        {
            SCOPED_LOCK lock(send_mutex);
            // A close by another party that made this send fail leaves the
            // queue in place, as CLOSE keeps unsent bytes.
            if (closes_made.load() != closes_seen) return false;
            send_end.store(0);
            send_start.store(0);
            send_copy_left = 0;
        }
        // No drain wait: only this worker could send what a put queues now.
        CLOSE_CONNECTION(false, &closes_seen);
        return false;
    }
    return sent >= 0 && sent < n;
}

}  // namespace TESK
