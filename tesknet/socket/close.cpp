// Closing, the state queries, and handing descriptors back to the system only
// once no worker is inside a call on them.
#include "tesknet/socket.h"

namespace TESK {
namespace {

constexpr int LINGER_CYCLES = static_cast<int>(SOCKET::CLOSE_LINGER_SECONDS * 1000);

}  // namespace

std::int32_t SOCKET::AVAILABLE() {
    return recv_end.load() - recv_start.load();
}

std::int32_t SOCKET::IS_CLOSED() {
    return handle.load() == -1 && listener.load() == -1 ? -1 : 0;
}

std::int32_t SOCKET::CLOSE() {
    return CLOSE_CONNECTION(true, -1);
}

std::int32_t SOCKET::ENTER_HANDLE(std::atomic<std::int32_t>& slot, std::uint32_t& closes_seen) {
    const std::int32_t fd = handle.load();
    if (fd == -1) return -1;
    slot.store(fd);
    // Read before confirming the handle: a close that takes the handle after
    // the confirmation is then sure to show in the count.
    closes_seen = closes_made.load();
    if (handle.load() != fd) {
        slot.store(-1);
        return -1;
    }
    return fd;
}

void SOCKET::LEAVE_HANDLE(std::atomic<std::int32_t>& slot) {
    slot.store(-1);
}

std::int32_t SOCKET::RELEASE_HANDLE(std::int32_t fd) {
    // close() alone wakes no thread blocked on the descriptor.
    PLATFORM::SHUTDOWN_BOTH(fd);
    // The number is reused at once by the next descriptor the process opens;
    // a worker still holding it would read or write another connection.
    while (recv_using.load() == fd || send_using.load() == fd) PLATFORM::SLEEP_ONE_MS();
    return CLOSE_HANDLE(fd);
}

void SOCKET::WAIT_FOR_DRAIN() {
    std::uint32_t progress = send_progress.load();
    int idle_cycles = 0;
    while (send_start.load() != 0 || send_end.load() != 0 || send_segments.HOLDS_DATAGRAMS()) {
        // Nobody could send what is queued: no connection, or a held sender.
        if (handle.load() == -1 || hold_state.load() == -1) return;
        const std::uint32_t now = send_progress.load();
        if (now != progress) {
            progress = now;
            idle_cycles = 0;
        } else if (++idle_cycles >= LINGER_CYCLES) {
            return;
        }
        PLATFORM::SLEEP_ONE_MS();
    }
}

std::int32_t SOCKET::CLOSE_CONNECTION(bool drain, std::int64_t closes_seen) {
    if (drain) WAIT_FOR_DRAIN();
    SCOPED_LOCK recv_lock(recv_mutex);
    SCOPED_LOCK send_lock(send_mutex);
    if (closes_seen >= 0 && closes_made.load() != static_cast<std::uint32_t>(closes_seen)) {
        return 0;  // the connection the worker saw fail is already gone
    }
    std::int32_t result = 0;
    if (handle.load() != -1) {
        const std::int32_t fd = handle.exchange(-1);
        closes_made.fetch_add(1);
        if (fd != -1) result = RELEASE_HANDLE(fd);
    }
    if (result == 0 && listener.load() != -1) {
        const std::int32_t fd = listener.exchange(-1);
        if (fd != -1) result = RELEASE_HANDLE(fd);
    }
    return result;
}

}  // namespace TESK
