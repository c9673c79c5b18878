// The unpaced receive cycle: no tick. The worker waits for the connection to
// be readable and then takes what is there, a stream straight into the
// receive buffer behind recv_end, so one wake-up moves everything the system
// holds at one copy. Stored bytes are announced to waiting callers.
//
// Only the receive worker moves or grows the receive block (recv_block,
// recv_data) and only it moves recv_end, so the room it reserved under
// recv_mutex stays where it is while it receives into it with the mutex
// released; readers touch only the bytes before recv_end.
#include <algorithm>
#include <limits>

#include "tesknet/socket.h"
#include "tesknet/socket/test-seam.h"

namespace TESK {
namespace {

constexpr std::int32_t LARGEST = std::numeric_limits<std::int32_t>::max();

}  // namespace

bool SOCKET::ROOM_FOR_BACKLOG() {
    if (AVAILABLE() < RECEIVE_BACKLOG_BYTES) return true;
    // The reader gives no sign when it makes room; the peer waits meanwhile,
    // as TCP makes it, and nothing is lost.
    PLATFORM::SLEEP_ONE_MS();
    return false;
}

void SOCKET::UNPACED_RECEIVE_CYCLE(std::uint8_t* chunk) {
    if (handle.load() == -1 || !ROOM_FOR_BACKLOG()) return;
    TESKNET_SEAM(RECEIVE_BEFORE_ENTER);
    CLOSE_COUNT closes_seen = 0;
    const std::int32_t fd = ENTER_HANDLE(recv_using, closes_seen);
    if (fd == -1) {
        // A close under way: it needs a moment, and no tick paces this loop.
        PLATFORM::SLEEP_ONE_MS();
        return;
    }
    const std::int32_t current_kind = kind.load();
    // A close shuts the descriptor down, which ends this wait.
    const bool readable = PLATFORM::WAIT_READABLE(fd, -1) != 0;
    if (current_kind != 0) {
        // Datagrams: one a wake-up, through the paced cycle's own receive.
        LEAVE_HANDLE(recv_using);
        if (!readable) return;
        RECEIVE_CYCLE(chunk);
        receives_stored.fetch_add(1);
        ANNOUNCE_NEWS();
        return;
    }
    const bool open = !readable || TAKE_STREAM(fd);
    LEAVE_HANDLE(recv_using);
    if (!open) CLOSE_CONNECTION(true, &closes_seen);
}

bool SOCKET::TAKE_STREAM(std::int32_t fd) {
    for (;;) {
        std::uint8_t* room_at = nullptr;
        std::int32_t room = 0;
        {
            SCOPED_LOCK lock(recv_mutex);
            if (recv_end.load() > 0 && recv_start.load() == recv_end.load()) {
                recv_end.store(0);
                recv_start.store(0);
                recv_data = recv_block;
            }
            const std::int32_t unread = recv_end.load() - recv_start.load();
            if (unread >= RECEIVE_BACKLOG_BYTES) return true;
            room = std::min(RECEIVE_STEP_BYTES, RECEIVE_BACKLOG_BYTES - unread);
            if (recv_end.load() > LARGEST - room && recv_start.load() > 0) COMPACT_RECEIVE();
            if (recv_end.load() > LARGEST - room) return true;
            const std::int32_t end = recv_end.load();
            // The capacity field grows only by what arrives (below); the
            // allocation is made ready for the whole step.
            if (room > recv_capacity - end && !RESERVE_RECEIVE(end + room)) {
                // Rather than lose bytes silently, the connection is closed.
                return false;
            }
            room_at = recv_data + end;
        }
        const std::int32_t n = PLATFORM::RECEIVE_NOW(fd, room_at, room);
        TESKNET_SEAM(RECEIVE_AFTER_CALL);
        if (n == PLATFORM::WOULD_BLOCK) return true;
        if (n <= 0) return false;
        {
            SCOPED_LOCK lock(recv_mutex);
            recv_datagrams.RECORD(n, nullptr, recv_end.load() - recv_start.load());
            const std::int32_t end = recv_end.load() + n;
            recv_capacity = std::max(recv_capacity, end);
            recv_end.store(end);
            const std::int32_t unread = end - recv_start.load();
            if (end > recv_capacity / 2 && unread < recv_capacity) COMPACT_RECEIVE();
        }
        receives_stored.fetch_add(1);
        ANNOUNCE_NEWS();
        // Fewer than asked: the system had no more just now.
        if (n < room) return true;
    }
}

}  // namespace TESK
