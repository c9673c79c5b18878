// The send worker: hands what the puts queued to the platform, parks when the
// sender is held, and drops the queue and closes when a send fails.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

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
    while (self->stopping.load() == 0) {
        if (self->WAIT_FOR_SEND_WORK()) PLATFORM::KEEP_TICK_GRID(tick);
        // Unpaced: no tick, so bytes go as soon as they are pending.
        if (self->paced.load() != 0) PLATFORM::SLEEP_UNTIL_NEXT_TICK(tick);
        self->SEND_CYCLE(true);
    }
}

bool SOCKET::REENTER_TO_WAIT(std::int32_t fd, CLOSE_COUNT closes_seen) {
    CLOSE_COUNT now_seen = 0;
    const std::int32_t entered = ENTER_HANDLE(channel.send_using, now_seen);
    if (entered == fd && now_seen == closes_seen) {
        PLATFORM::WAIT_WRITABLE(fd, WRITABLE_WAIT_MS);
        return true;
    }
    if (entered != -1) LEAVE_HANDLE(channel.send_using);
    return false;
}

// Copies the next range to send into outbound.copy and returns its length: at most
// SEND_SLICE_BYTES of a stream, at most one datagram (MAX_DATAGRAM) of stream
// bytes in kinds 1 and 2 (stream puts keep no boundaries, so a longer run
// goes as several datagrams), 0 when there is nothing to send or no memory
// for the copy (tried again next cycle). send_segments cuts the range at each
// PUT_DATAGRAM, so such a datagram goes alone (`next.datagram`, also when
// empty) and gives its destination in `next.to`; stream bytes take the
// current destination (send_to's record, or SET_DESTINATION's endpoint), read
// here under send_mutex, which SET_DESTINATION also holds.
std::int32_t SOCKET::COPY_NEXT_SEND(std::int32_t current_kind, OUTGOING& next) {
    SCOPED_LOCK lock(send_mutex);
    next = send_segments.NEXT(send_end.load() - send_start.load());
    if (!next.addressed) next.addressed = CURRENT_DESTINATION(next.to);
    const std::int32_t n =
        std::min(next.length, current_kind == 0 ? SEND_SLICE_BYTES : PLATFORM::MAX_DATAGRAM);
    if (n > outbound.copy_allocated) {
        const std::int32_t size = std::max(n, std::min(SEND_SLICE_BYTES, 2 * n));
        auto* grown =
            static_cast<std::uint8_t*>(std::realloc(outbound.copy, static_cast<std::size_t>(size)));
        if (grown == nullptr) return 0;
        outbound.copy = grown;
        outbound.copy_allocated = size;
        BLOCK_MADE();
    }
    if (n > 0)
        std::memcpy(outbound.copy, send_data + send_start.load(), static_cast<std::size_t>(n));
    return n;
}

// The worker sends from its own copy of the pending range, so that puts may
// grow and move send_data meanwhile without waiting for the network. One
// cycle sends one range, as a blocking send would, but the send itself never
// blocks: while the connection takes less than was offered, the worker waits
// for it to take bytes again, at most WRITABLE_WAIT_MS at a time, and ends the
// cycle early, leaving the rest queued, for a hold request, the stop or a
// close. A would-block is never a failure. The worker parks holding the send
// turn, so that no put sends while it is held.
// An engine thread (no `wait`) acknowledges a hold under the turn, so that a
// put already sending has finished, and then sends nothing until the
// release; puts see the hold and leave their bytes queued. It makes one
// attempt, and the engine tries again on readiness or at its tick.
bool SOCKET::SEND_CYCLE(bool wait) {
    const std::uint32_t wakes_seen = wake_ups.wakes.load();
    bool moved = false;
    {
        // An engine thread never waits for the turn: a put sending, or a
        // caller driving a TLS handshake, has it; the engine comes back.
        std::unique_lock<std::mutex> turn(outbound.turn, std::defer_lock);
        if (wait) {
            turn.lock();
        } else if (!turn.try_lock()) {
            return false;
        }
        if (hold_state.load() == -1 && !PARK_SENDER(wait)) return true;
        moved = SEND_RANGE(wait);
    }
    // Unpaced, nothing paces a cycle that found bytes it cannot send (kind 2
    // without a destination, no memory for the copy): it waits for a change.
    if (wait && !moved && paced.load() == 0) WAIT_FOR_CHANGE(wakes_seen);
    return true;
}

// One range, under `outbound.turn`. A put's own send (`wait` false) makes one
// attempt and leaves what the connection did not take to the worker. A send
// that fails closes a connection (kinds 0 and 1); a kind-2 socket has none to
// fail, so a datagram the system refuses is dropped and counted in
// SENDS_REFUSED, and the queue goes on behind it. true when bytes or a
// datagram went (or were dropped so) or the connection failed.
bool SOCKET::SEND_RANGE(bool wait) {
    if (handle.load() == -1) return false;

    TESKNET_SEAM(SEND_BEFORE_ENTER);
    CLOSE_COUNT closes_seen = 0;
    const std::int32_t fd = ENTER_HANDLE(channel.send_using, closes_seen);
    if (fd == -1) return false;
    const std::int32_t current_kind = kind.load();
    OUTGOING next;  // what this cycle sends, and where a datagram goes
    const std::int32_t n = COPY_NEXT_SEND(current_kind, next);
    // With nothing queued, records the TLS session made on its own still go.
    if ((n == 0 && !next.datagram && !TLS_RECORDS_PENDING()) ||
        (current_kind == 2 && !next.addressed)) {
        LEAVE_HANDLE(channel.send_using);
        return false;
    }
    std::int32_t offset = 0;
    bool moved = false;
    for (;;) {
        // A datagram goes whole or not at all, so only a stream has an offset.
        // A "port unreachable" the receive worker took is this send's failure.
        const std::int32_t held = current_kind == 1 ? outbound.refusal_held.exchange(0) : 0;
        std::int32_t sent = -1;
        if (current_kind == 2) {
            sent = PLATFORM::SEND_TO(fd, outbound.copy, n, next.to);
        } else if (held == 0) {
            sent = SEND_STREAM(fd, outbound.copy + offset, n - offset);
        }
        const std::int32_t failure = held != 0 ? held : sent == -1 ? PLATFORM::LAST_ERROR() : 0;
        const bool dropped = sent == -1 && current_kind == 2;
        const std::int32_t gone = dropped ? n : sent;
        if (gone > 0 || (gone == 0 && next.datagram)) {
            SCOPED_LOCK lock(send_mutex);
            send_start.store(send_start.load() + gone);
            send_segments.SENT(next, gone);
            if (send_start.load() == send_end.load()) {
                send_end.store(0);
                send_start.store(0);
            }
            outbound.progress.fetch_add(1);
            if (dropped) {
                outbound.last_refusal.store(failure);
                outbound.sends_refused.fetch_add(1);
            }
            offset += gone;
            moved = true;
        }
        LEAVE_HANDLE(channel.send_using);
        if (gone > 0) {
            if (paced.load() == 0) {
                NOTE_SENT();
            } else {
                ANNOUNCE_NEWS();  // a draining CLOSE waits for this
            }
        }
        if (sent == -1 && current_kind != 2) {
            FAIL_CONNECTION(closes_seen, failure);
            return true;
        }
        if ((offset == n && !TLS_RECORDS_PENDING()) || !wait) return moved;
        if (hold_state.load() == -1 || stopping.load() != 0) return moved;
        if (!REENTER_TO_WAIT(fd, closes_seen)) return moved;
    }
}

// A send failed on the connection the worker entered with `closes_seen`: the
// queue is dropped and the connection closed, unless another party closed it
// first (that close made the send fail, and CLOSE keeps unsent bytes).
void SOCKET::FAIL_CONNECTION(CLOSE_COUNT closes_seen, std::int32_t system_code) {
    {
        SCOPED_LOCK lock(send_mutex);
        if (channel.closes_made.load() != closes_seen) return;
        send_end.store(0);
        send_start.store(0);
        send_segments.CLEAR();
    }
    // No drain wait: only this worker could send what a put queues now.
    CLOSE_CONNECTION(false, &closes_seen, ENDING{END_CAUSE::SEND_FAILED, system_code});
}

}  // namespace TESK
