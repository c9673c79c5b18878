// The receive worker: moves what arrives on the connection into the receive
// buffer, and closes the object when a stream connection ends or fails.
#include <cstring>

#include "tesknet/net/record.h"
#include "tesknet/socket.h"
#include "tesknet/socket/test-seam.h"

namespace TESK {
void SOCKET::RECEIVE_WORKER(void* object) {
    auto* self = static_cast<SOCKET*>(object);
    PLATFORM::USE_PRECISE_SLEEPS();
    std::uint8_t chunk[RECEIVE_CHUNK_BYTES] = {};
    std::int64_t tick = 0;
    while (self->stopping.load() == 0) {
        if (self->handle.load() == -1 && self->WAIT_FOR_CONNECTION()) {
            PLATFORM::KEEP_TICK_GRID(tick);
        }
        if (self->paced.load() == 0) {
            self->UNPACED_RECEIVE_CYCLE();
            continue;
        }
        PLATFORM::SLEEP_UNTIL_NEXT_TICK(tick);
        self->RECEIVE_CYCLE(chunk, true);
    }
}

// The bytes received are stored before the worker leaves its call, so that a
// close, which waits for the worker to leave, makes the object read as closed
// only once they are buffered. A failed growth of the buffer cannot store this
// cycle's bytes; rather than lose them silently, a stream connection is
// closed, so the loss shows. A datagram socket's failed receive takes the
// error off the socket (a peer's "port unreachable", which kind 1 holds for
// its next send), so that an unpaced wait for readable does not report it
// again and again. The receive turn is held for the receive and its store,
// and let go before a close. Returns whether bytes or a datagram were stored.
bool SOCKET::RECEIVE_CYCLE(std::uint8_t* chunk, bool wait) {
    if (handle.load() == -1) return false;
    if (paced.load() != 0 && BACKLOG_FULL()) {
        AT_THE_BOUND(wait);
        return false;
    }
    // An engine thread never waits for the turn: a caller finishing its
    // unpaced pass has it, and the engine comes back at its next tick.
    std::unique_lock<std::mutex> turn(inbound.turn, std::defer_lock);
    if (wait) {
        turn.lock();
    } else if (!turn.try_lock()) {
        return false;
    }
    // Switched to unpaced during the tick's sleep: the unpaced cycle, which
    // lets callers receive, takes over at once.
    if (paced.load() == 0 || !PREPARE_RECEIVE()) return false;
    TESKNET_SEAM(RECEIVE_BEFORE_ENTER);
    CLOSE_COUNT closes_seen = 0;
    const std::int32_t fd = ENTER_HANDLE(channel.recv_using, closes_seen);
    if (fd == -1) return false;
    ENDING ending{END_CAUSE::NONE, 0};
    const bool stored_any = RECEIVE_AND_STORE(fd, kind.load(), chunk, closes_seen, ending, wait);
    LEAVE_HANDLE(channel.recv_using);
    // Waiting callers see the bytes at the cycle that stored them.
    if (stored_any) ANNOUNCE_NEWS();
    turn.unlock();
    if (ending.cause != END_CAUSE::NONE) CONNECTION_ENDED(closes_seen, ending, wait);
    return stored_any;
}

bool SOCKET::PREPARE_RECEIVE() {
    SCOPED_LOCK lock(recv_mutex);
    if (!MAKE_RECEIVE_BLOCK()) return false;
    if (recv_end.load() > 0 && recv_start.load() == recv_end.load()) {
        recv_end.store(0);
        recv_start.store(0);
        recv_data = inbound.block;  // nothing unread: the whole block is free again
    }
    // Near the top of the int32 range the indices would overflow: make room
    // at the front, and if the reader has left too much unread, wait for it
    // (the peer then waits, as TCP makes it). The kind may be read only once
    // the handle is entered, so the room kept is that of the largest receive
    // of any kind: a whole datagram.
    const std::int32_t highest = SEAM::RECEIVE_INDEX_TOP() - PLATFORM::MAX_DATAGRAM;
    if (recv_end.load() > highest && recv_start.load() > 0) COMPACT_RECEIVE();
    return recv_end.load() <= highest;
}

bool SOCKET::RECEIVE_AND_STORE(std::int32_t fd, std::int32_t current_kind, std::uint8_t* chunk,
                               CLOSE_COUNT closes_seen, ENDING& ending, bool wait) {
    ENDPOINT sender{};
    const std::uint8_t* bytes = chunk;  // datagram hook: whole datagrams in kinds 1 and 2
    // Without `wait` (an engine thread) nothing there now is WOULD_BLOCK.
    const std::int32_t n = current_kind == 0 ? RECEIVE_STREAM(fd, chunk, RECEIVE_CHUNK_BYTES, wait)
                                             : RECEIVE_ONE_DATAGRAM(fd, sender, bytes, wait);
    const std::int32_t failure = n < 0 ? PLATFORM::LAST_ERROR() : 0;
    TESKNET_SEAM(RECEIVE_AFTER_CALL);
    bool stored = true;
    bool stored_any = false;
    // An empty datagram is a message; a 0 from a close's shutdown is not.
    if (n > 0 || (n == 0 && current_kind != 0 && channel.closes_made.load() == closes_seen)) {
        SCOPED_LOCK lock(recv_mutex);
        if (current_kind == 2) {
            recv_from = RECORD_FORM(sender);
            recv_from_endpoint = sender;
        }
        const std::int32_t end = recv_end.load();
        if (n > recv_capacity - end) {
            stored = RESERVE_RECEIVE(end + n);
            if (stored) recv_capacity = end + n;
        }
        if (stored) {
            recv_datagrams.RECORD(n, current_kind == 0 ? nullptr : &sender, AVAILABLE());
            std::memcpy(recv_data + end, bytes, static_cast<std::size_t>(n));
            recv_end.store(end + n);
            const std::int32_t unread = recv_end.load() - recv_start.load();
            if (recv_end.load() > recv_capacity / 2 && unread < recv_capacity) COMPACT_RECEIVE();
            stored_any = true;
        }
    }
    if (n == -1 && current_kind != 0 && channel.closes_made.load() == closes_seen) {
        const std::int32_t taken = PLATFORM::TAKE_PENDING_ERROR(fd);
        if (taken != 0 && current_kind == 1) outbound.refusal_held.store(taken);
    }
    // A TLS record not yet complete (WOULD_BLOCK) stores nothing and ends nothing.
    const bool ended = n == 0 || n == -1;
    if (current_kind == 0 && (ended || !stored)) {
        ending = !stored  ? ENDING{END_CAUSE::NO_MEMORY, 0}
                 : n == 0 ? ENDING{END_CAUSE::PEER_CLOSED, 0}
                          : ENDING{END_CAUSE::RECEIVE_FAILED, failure};
    }
    return stored_any;
}

}  // namespace TESK
