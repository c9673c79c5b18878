// The unpaced put's own send: a put that finds nothing queued hands its bytes
// to the connection straight from the caller's memory, without blocking, and
// queues only what the connection did not take, which the worker then sends.
// That saves the copy into the queue and the hand-over to the send worker.
// It does so when the put looks like an answer or a first word (bytes were
// received since the last send, or nothing was sent for
// SEND_NOW_QUIET_SECONDS) or is large; a stream of small puts in quick
// succession is left to the worker, which takes many of them in one send.
#include <algorithm>
#include <mutex>

#include "tesknet/socket.h"

namespace TESK {
namespace {

constexpr double SEND_NOW_QUIET_SECONDS = 0.001;
// A put this large gains nothing from waiting for others to join it.
constexpr std::int32_t SEND_NOW_BYTES = 64 * 1024;

}  // namespace

// The turn is only tried, never waited for: a busy worker sends the queue
// anyway. A hold asked for before the turn was taken wins; one asked for
// after it waits, in the worker, for this put to end.
std::unique_lock<std::mutex> SOCKET::TRY_SEND_TURN(std::int32_t len) {
    // Bytes queued already go first, so the worker has them; the look is
    // made again under send_mutex.
    if (paced.load() != 0 || send_start.load() != send_end.load()) return {};
    if (len < SEND_NOW_BYTES &&
        inbound.receives_stored.load() == outbound.sent_receive_mark.load() &&
        PLATFORM::REAL_SECONDS() - outbound.last_sent_at.load() < SEND_NOW_QUIET_SECONDS) {
        return {};
    }
    std::unique_lock<std::mutex> turn(outbound.turn, std::try_to_lock);
    if (!turn.owns_lock() || hold_state.load() == -1) return {};
    return turn;
}

// Under outbound.put_mutex, outbound.turn and send_mutex, with nothing queued: one platform
// send of at most SEND_SLICE_BYTES, so that a large put holds those locks no
// longer than one worker send does (a hold request or SEND_RATE waits for
// them). A failed send takes nothing: the rest is queued, and the worker's
// next send finds the failure and closes as for any queued bytes.
std::int32_t SOCKET::SEND_DIRECTLY(const std::uint8_t* source, std::int32_t len) {
    CLOSE_COUNT closes_seen = 0;
    const std::int32_t fd = ENTER_HANDLE(channel.send_using, closes_seen);
    if (fd == -1) return 0;
    std::int32_t taken = 0;
    if (kind.load() == 0) {
        taken = std::max(0, SEND_STREAM(fd, source, std::min(len, SEND_SLICE_BYTES)));
    }
    LEAVE_HANDLE(channel.send_using);
    if (taken > 0) outbound.progress.fetch_add(1);
    return taken;
}

// Under outbound.put_mutex, outbound.turn and send_mutex, with nothing queued. A datagram
// goes whole or not at all.
std::int32_t SOCKET::SEND_DATAGRAM_DIRECTLY(const void* source, std::int32_t len,
                                            const ENDPOINT* to) {
    CLOSE_COUNT closes_seen = 0;
    const std::int32_t fd = ENTER_HANDLE(channel.send_using, closes_seen);
    if (fd == -1) return PLATFORM::WOULD_BLOCK;
    const std::int32_t current_kind = kind.load();
    std::int32_t sent = PLATFORM::WOULD_BLOCK;
    // A refusal already held is the worker's to report, with the queue.
    if (current_kind == 1 && outbound.refusal_held.load() == 0) {
        sent = PLATFORM::SEND(fd, source, len);
        // The system gave its refusal to this send: the worker's next send
        // reports it, as if it had met it itself.
        if (sent == -1) outbound.refusal_held.store(PLATFORM::LAST_ERROR());
    } else if (current_kind == 2 && to != nullptr) {
        sent = PLATFORM::SEND_TO(fd, source, len, *to);
    }
    LEAVE_HANDLE(channel.send_using);
    if (sent == len) outbound.progress.fetch_add(1);
    return sent;
}

void SOCKET::NOTE_SENT() {
    outbound.sent_receive_mark.store(inbound.receives_stored.load());
    outbound.last_sent_at.store(PLATFORM::REAL_SECONDS());
    ANNOUNCE_NEWS();  // a draining CLOSE waits for this
}

}  // namespace TESK
