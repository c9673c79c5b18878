// The unpaced receive cycle: no tick. Whoever drives it, the receive worker
// or a waiting caller holding the receive turn, waits for the connection to
// be readable and then takes what is there: a stream straight into the
// receive buffer behind recv_end, so one wake-up moves everything the system
// holds at one copy, up to the backlog's limit, or straight into a caller's
// memory; a datagram through the paced cycle's own receive and store. Stored
// bytes are announced to waiting callers; at the limit the worker waits for
// a reader to make room.
//
// Only the holder of the receive turn moves or grows the receive block
// (inbound.block, recv_data) and moves recv_end, so the room it reserved under
// recv_mutex stays where it is while it receives into it with the mutex
// released; readers touch only the bytes before recv_end.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "tesknet/socket.h"
#include "tesknet/socket/test-seam.h"
#include "tesknet/transfer/rate-window.h"

namespace TESK {

// The bound, or more while a caller waits for more to be buffered at once;
// without a bound, the largest backlog there can be.
std::int32_t SOCKET::BACKLOG_LIMIT() {
    const std::int32_t bound = RECEIVE_BOUND();
    if (bound == 0) return std::numeric_limits<std::int32_t>::max();
    return std::max(bound, inbound.buffered_needed.load());
}

// At the limit the worker waits, at most 1 ms a time, until a reader has
// taken the backlog down to half the bound or a caller needs more buffered
// (ROOM_MADE); the peer waits meanwhile, as TCP makes it, and nothing is
// lost. `inbound.room_wanted` is stored before the backlog is tested, and a reader
// moves recv_start (or raises `inbound.buffered_needed`) before it loads
// `inbound.room_wanted` (all sequentially consistent), so either the reader sees the
// worker waiting and notifies under the workers' wait mutex (made before
// `inbound.room_wanted` is stored), or the worker sees the room.
bool SOCKET::BACKLOG_FULL() {
    // A need that is met is dropped; a caller still waiting raises it again
    // at its next pass.
    std::int32_t need = inbound.buffered_needed.load();
    if (need > 0 && AVAILABLE() >= need) inbound.buffered_needed.compare_exchange_strong(need, 0);
    return BACKLOG() >= BACKLOG_LIMIT();
}

// The unread bytes, and ENTRY_BYTES for each datagram queued among them.
// Takes recv_mutex only while datagrams are queued.
std::int64_t SOCKET::BACKLOG() {
    if (!recv_datagrams.HOLDS_ENTRIES()) return AVAILABLE();
    SCOPED_LOCK lock(recv_mutex);
    return recv_datagrams.COST(AVAILABLE());
}

void SOCKET::WAIT_FOR_ROOM() {
    SOCKET_PARTS::WORKERS_WAIT* wait = wake_ups.workers_wait.MAKE();
    if (wait == nullptr) {
        // No memory for the wait point: the millisecond without the early end.
        PLATFORM::SLEEP_ONE_MS();
        return;
    }
    std::unique_lock<std::mutex> lock(wait->mutex);
    inbound.room_wanted.store(true);
    wait->room_made.wait_for(lock, std::chrono::milliseconds(1), [this] { return ROOM_ENOUGH(); });
    inbound.room_wanted.store(false);
}

bool SOCKET::ROOM_ENOUGH() {
    const std::int64_t backlog = BACKLOG();
    return backlog <= RECEIVE_BOUND() / 2 || backlog < inbound.buffered_needed.load();
}

void SOCKET::ROOM_MADE() {
    if (engine_place.slot != nullptr) READ_TO_THE_END();
    if (!inbound.room_wanted.load() || !ROOM_ENOUGH()) return;
    // Made before inbound.room_wanted was stored.
    SOCKET_PARTS::WORKERS_WAIT* wait = wake_ups.workers_wait.GET();
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->room_made.notify_one();
}

void SOCKET::NEED_BUFFERED(std::int64_t needed) {
    const std::int32_t bound = RECEIVE_BOUND();
    if (bound == 0 || needed <= bound) {
        // Within the bound (0 when the wait ended): the need said before is
        // dropped.
        if (inbound.buffered_needed.load() != 0) inbound.buffered_needed.store(0);
        return;
    }
    const auto wanted =
        static_cast<std::int32_t>(std::min<std::int64_t>(needed, MOST_NEEDED_BYTES));
    std::int32_t seen = inbound.buffered_needed.load();
    while (seen < wanted && !inbound.buffered_needed.compare_exchange_weak(seen, wanted)) {
    }
    ROOM_MADE();
}

// The unread bytes slide to the block's front whenever they are no more than
// what was read before them, so a slide costs no more than the reading did
// and a reader keeping up is served from the same warm memory at the front
// again and again. The block grows only when that leaves too little room:
// once, to UNPACED_BLOCK_BYTES, at the first cycle of a stream, and again
// only while a caller needs more than the bound buffered at once (with
// unread bytes within the bound and no slide possible, the bytes read before
// them are fewer still, so they end within twice the bound). The capacity
// field grows only by what arrives (TAKE_STREAM).
std::int32_t SOCKET::UNPACED_ROOM(std::int32_t wanted) {
    const auto behind_end = [this] {
        return inbound.allocated - (recv_data - inbound.block) - recv_end.load();
    };
    const std::int64_t least = std::min(wanted, UNPACED_LEAST_ROOM_BYTES);
    const std::int32_t start = recv_start.load();
    const std::int32_t unread = recv_end.load() - start;
    if (start > 0 && start >= unread) {
        std::memmove(inbound.block, recv_data + start, static_cast<std::size_t>(unread));
        recv_data = inbound.block;
        recv_end.store(unread);
        recv_start.store(0);
    }
    if (behind_end() < least && !UNPACED_GROW(wanted)) return 0;
    return static_cast<std::int32_t>(std::min<std::int64_t>(wanted, behind_end()));
}

// A new block of UNPACED_BLOCK_BYTES or three times what is needed (or
// exactly that when so much cannot be had), never smaller than the old one,
// with only the unread bytes copied to its front: a block grown in place
// would copy all of itself, read bytes too. On failure nothing has changed.
bool SOCKET::UNPACED_GROW(std::int32_t wanted) {
    const std::int32_t start = recv_start.load();
    const std::int32_t unread = recv_end.load() - start;
    const std::int64_t needed = static_cast<std::int64_t>(unread) + wanted;
    // Never below the capacity, which a block given back kept.
    const std::int64_t least = std::max<std::int64_t>(inbound.allocated, recv_capacity) + wanted;
    std::int64_t size = std::max({3 * needed, std::int64_t{UNPACED_BLOCK_BYTES}, least});
    auto* block = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(size)));
    if (block == nullptr) {
        size = std::max(needed, least);
        block = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(size)));
    }
    if (block == nullptr) return false;
    if (unread > 0) std::memcpy(block, recv_data + start, static_cast<std::size_t>(unread));
    FREE_BLOCK(inbound.block);
    inbound.block = block;
    recv_data = block;
    inbound.allocated = size;
    recv_end.store(unread);
    recv_start.store(0);
    BLOCK_MADE();
    return true;
}

// At the bound nothing is taken, but a stream's end with nothing left to
// take is seen as a receive would see it; while bytes wait in the system the
// object stays open, so that it reads as closed only once they are all
// buffered. Both modes' cycles come here while the backlog is full.
void SOCKET::AT_THE_BOUND(bool wait) {
    CLOSE_COUNT closes_seen = 0;
    const std::int32_t fd = ENTER_HANDLE(channel.recv_using, closes_seen);
    if (fd == -1) {
        if (wait) PLATFORM::SLEEP_ONE_MS();  // a close under way needs a moment
        return;
    }
    const std::int32_t peeked = kind.load() == 0 && !TLS_HOLDS_BYTES() ? PLATFORM::PEEK_NOW(fd) : 1;
    const std::int32_t failure = peeked == -1 ? PLATFORM::LAST_ERROR() : 0;
    LEAVE_HANDLE(channel.recv_using);
    if (peeked == 0 || peeked == -1) {
        CONNECTION_ENDED(closes_seen,
                         peeked == 0 ? ENDING{END_CAUSE::PEER_CLOSED, 0}
                                     : ENDING{END_CAUSE::RECEIVE_FAILED, failure},
                         wait);
    } else if (wait) {
        WAIT_FOR_ROOM();
    }
}

// The worker's pass: it receives into the buffer, and stands aside while a
// caller has the turn.
void SOCKET::UNPACED_RECEIVE_CYCLE() {
    if (handle.load() == -1) return;
    std::unique_lock<std::mutex> turn(inbound.turn, std::try_to_lock);
    RECEIVE_PASS pass{&channel.recv_using, -1, nullptr, 0, 0, false};
    if (!turn.owns_lock() || UNPACED_RECEIVE(pass, turn) == PASS_END::STOOD_ASIDE) STAND_ASIDE();
}

// The engine's pass is the worker's without its waits; standing aside is the
// engine's to do (tesknet/engine/).
bool SOCKET::RECEIVE_WITHOUT_WAITING(std::uint8_t* chunk) {
    if (paced.load() != 0) {
        RECEIVE_CYCLE(chunk, false);
        return true;
    }
    if (handle.load() == -1) return true;
    std::unique_lock<std::mutex> turn(inbound.turn, std::try_to_lock);
    if (!turn.owns_lock()) return false;
    RECEIVE_PASS pass{&channel.recv_using, 0, nullptr, 0, 0, false};
    UNPACED_RECEIVE(pass, turn);
    return true;
}

SOCKET::PASS_END SOCKET::UNPACED_RECEIVE(RECEIVE_PASS& pass, std::unique_lock<std::mutex>& turn) {
    const bool worker = pass.slot == &channel.recv_using;
    const bool engine = worker && pass.wait_ms == 0;
    if (BACKLOG_FULL()) {
        // The worker waits for room (the engine comes back at its tick); a
        // caller (whose need raised the limit already) waits for news.
        turn.unlock();
        if (worker) AT_THE_BOUND(!engine);
        return PASS_END::DONE;
    }
    TESKNET_SEAM(RECEIVE_BEFORE_ENTER);
    CLOSE_COUNT closes_seen = 0;
    const std::int32_t fd = ENTER_HANDLE(*pass.slot, closes_seen);
    if (fd == -1) {
        turn.unlock();
        // A close under way: it needs a moment, and no tick paces the
        // worker's loop (an engine thread waits for nothing here).
        if (worker && !engine) PLATFORM::SLEEP_ONE_MS();
        return PASS_END::NOT_ENTERED;
    }
    const std::int32_t current_kind = kind.load();
    // The block is made ready before bytes arrive, so that no allocation
    // (and none of the system's memory-map locks it takes) falls into the
    // transfer; only what the backlog uses becomes resident. Only the
    // holder of the receive turn changes inbound.allocated, so it reads it
    // without the lock. An engine's object gets its block when bytes are
    // there, so that an idle one holds none.
    if (current_kind == 0 && pass.into == nullptr && inbound.allocated < UNPACED_BLOCK_BYTES &&
        !engine) {
        SCOPED_LOCK lock(recv_mutex);
        UNPACED_ROOM(RECEIVE_STEP_BYTES);
    }
    // The worker waits without the turn, so that a caller may take it
    // meanwhile; a close shuts the descriptor down, which ends this wait. A
    // caller on a stream takes what is there first and waits only when
    // nothing was: a reader that keeps up then costs one call a get, as a
    // blocking receive does. An engine thread runs the pass because the
    // connection is ready: it takes what is there, keeping the turn, and
    // waits for nothing.
    if (worker && !engine) turn.unlock();
    const bool take_first = !worker && current_kind == 0;
    bool readable = engine || take_first || WAIT_FOR_CONNECTION_READABLE(fd, pass);
    if (worker && !engine && !turn.try_lock()) {
        LEAVE_HANDLE(*pass.slot);
        return PASS_END::STOOD_ASIDE;
    }
    bool open = true;
    ENDING ending{END_CAUSE::NONE, 0};
    if (readable && current_kind == 0) {
        open = TAKE_WHAT_IS_THERE(fd, pass, ending);
        if (take_first && open && !pass.moved && WAIT_FOR_CONNECTION_READABLE(fd, pass)) {
            open = TAKE_WHAT_IS_THERE(fd, pass, ending);
        }
    } else if (readable) {
        // Datagrams: one a wake-up, through the paced cycle's own receive
        // and store; a failure (taken off the socket there) stored nothing
        // and counts as no receive.
        if (PREPARE_RECEIVE() &&
            RECEIVE_AND_STORE(fd, current_kind, nullptr, closes_seen, ending, !engine)) {
            pass.moved = true;
            inbound.receives_stored.fetch_add(1);
            ANNOUNCE_NEWS();
        }
    }
    if (!worker) TESKNET_SEAM(READER_IN_CALL);
    LEAVE_HANDLE(*pass.slot);
    turn.unlock();
    // What a caller's pass left in the session (plaintext beyond its room,
    // an end seen after plaintext) no readiness will report, and the engine
    // may not have seen the connection ready while the caller drained it:
    // it is told, and takes the rest at its next tick.
    if (!worker && engine_place.slot != nullptr && TLS_HOLDS_BYTES()) WAKE_WORKERS();
    if (!open) {
        pass.moved = true;
        // An engine thread leaves the drain to the engine's ticks.
        CONNECTION_ENDED(closes_seen, ending, !engine);
    }
    return PASS_END::DONE;
}

bool SOCKET::TAKE_WHAT_IS_THERE(std::int32_t fd, RECEIVE_PASS& pass, ENDING& ending) {
    return pass.into != nullptr ? DELIVER_DIRECTLY(fd, pass, ending)
                                : TAKE_STREAM(fd, pass, ending);
}

// Plaintext a TLS session holds is there to take without a wait.
bool SOCKET::WAIT_FOR_CONNECTION_READABLE(std::int32_t fd, const RECEIVE_PASS& pass) {
    if (TLS_HOLDS_BYTES()) return true;
    if (pass.slot != &channel.recv_using) TESKNET_SEAM(READER_IN_CALL);
    return PLATFORM::WAIT_READABLE(fd, pass.wait_ms) != 0;
}

// Counted as GET_RAW counts what it takes; the direct way is used only
// without a receive limit, so nothing is admitted.
bool SOCKET::DELIVER_DIRECTLY(std::int32_t fd, RECEIVE_PASS& pass, ENDING& ending) {
    const std::int32_t n = RECEIVE_STREAM(fd, pass.into, pass.len, false);
    TESKNET_SEAM(RECEIVE_AFTER_CALL);
    if (n == PLATFORM::WOULD_BLOCK) return true;
    if (n <= 0) {
        ending = STREAM_ENDING(n);
        return false;
    }
    {
        SCOPED_LOCK lock(recv_mutex);
        const double now = PLATFORM::NOW_SECONDS();
        TRANSFER::ROLL_OVER(recv_limit.load(), recv_window_count, inbound.window_bytes,
                            recv_rate_time, recv_rate_count, now);
        TRANSFER::COUNT(recv_window_count, inbound.window_bytes, n);
    }
    pass.delivered = n;
    pass.moved = true;
    inbound.receives_stored.fetch_add(1);
    return true;
}

SOCKET::ENDING SOCKET::STREAM_ENDING(std::int32_t received) {
    return received == 0 ? ENDING{END_CAUSE::PEER_CLOSED, 0}
                         : ENDING{END_CAUSE::RECEIVE_FAILED, PLATFORM::LAST_ERROR()};
}

bool SOCKET::TAKE_STREAM(std::int32_t fd, RECEIVE_PASS& pass, ENDING& ending) {
    for (;;) {
        std::uint8_t* room_at = nullptr;
        std::int32_t room = 0;
        {
            SCOPED_LOCK lock(recv_mutex);
            const std::int32_t unread = recv_end.load() - recv_start.load();
            const std::int32_t limit = BACKLOG_LIMIT();
            if (unread >= limit) return true;
            room = UNPACED_ROOM(std::min(RECEIVE_STEP_BYTES, limit - unread));
            // Rather than lose bytes silently, the connection is closed.
            if (room == 0) {
                ending = ENDING{END_CAUSE::NO_MEMORY, 0};
                return false;
            }
            room_at = recv_data + recv_end.load();
        }
        const std::int32_t n = RECEIVE_STREAM(fd, room_at, room, false);
        TESKNET_SEAM(RECEIVE_AFTER_CALL);
        if (n == PLATFORM::WOULD_BLOCK) return true;
        if (n <= 0) {
            ending = STREAM_ENDING(n);
            return false;
        }
        pass.moved = true;
        {
            SCOPED_LOCK lock(recv_mutex);
            recv_datagrams.RECORD(n, nullptr, recv_end.load() - recv_start.load());
            const std::int32_t end = recv_end.load() + n;
            recv_capacity = std::max(recv_capacity, end);
            recv_end.store(end);
        }
        inbound.receives_stored.fetch_add(1);
        ANNOUNCE_NEWS();
        // Fewer than asked: the system had no more just now.
        if (n < room) return true;
    }
}

}  // namespace TESK
