// Closing and the state queries. The rules the close keeps with the workers
// and the accepts are in handle-protocol.cpp.
#include <algorithm>

#include "tesknet/engine/engine-core.h"
#include "tesknet/socket.h"
#include "tesknet/socket/test-seam.h"

namespace TESK {
namespace {

// A failed call's cause in the detail's terms: a reset, and on a connected
// datagram socket a refusal (the peer's "port unreachable"), have words of
// their own.
SOCKET::ENDING WHY_ENDED(SOCKET::ENDING ending, std::int32_t current_kind) {
    using CAUSE = SOCKET::END_CAUSE;
    if (ending.cause != CAUSE::RECEIVE_FAILED && ending.cause != CAUSE::SEND_FAILED) return ending;
    const PLATFORM::FAILURE failure = PLATFORM::FAILURE_KIND(ending.system_code);
    if (failure == PLATFORM::FAILURE::RESET) ending.cause = CAUSE::RESET;
    if (failure == PLATFORM::FAILURE::REFUSED && current_kind == 1) {
        ending.cause = CAUSE::PORT_UNREACHABLE;
    }
    return ending;
}

}  // namespace

// Start first, then end: every move of the unread bytes stores the new end
// before the new start (see the receive buffer's invariant in socket.h), so a
// move between the two loads can only make the count too small.
std::int32_t SOCKET::AVAILABLE() {
    const std::int32_t start = recv_start.load();
    TESKNET_SEAM(AVAILABLE_BETWEEN_LOADS);
    const std::int32_t end = recv_end.load();
    return std::max(0, end - start);
}

std::int32_t SOCKET::IS_CLOSED() {
    return handle.load() == -1 && listener.load() == -1 ? -1 : 0;
}

std::int32_t SOCKET::CLOSE() {
    return CLOSE_CONNECTION(true, nullptr, ENDING{END_CAUSE::CALL, 0});
}

// The queue is dropped first, so the worker has nothing more to send, and
// the reset is asked for before the close shuts the descriptor down.
std::int32_t SOCKET::CLOSE_NOW() {
    DROP_QUEUED_SENDS();
    return CLOSE_CONNECTION(false, nullptr, ENDING{END_CAUSE::CALL, 0}, true);
}

void SOCKET::DROP_QUEUED_SENDS() {
    SCOPED_LOCK lock(send_mutex);
    send_end.store(0);
    send_start.store(0);
    send_segments.CLEAR();
}

void SOCKET::SET_LINGER(double seconds) {
    channel.linger.store(seconds > 0 ? seconds : 0.0);
}

double SOCKET::LINGER() {
    return channel.linger.load();
}

bool SOCKET::SEND_PENDING() {
    SCOPED_LOCK lock(send_mutex);
    // An empty datagram holds no byte but is still to be sent.
    return send_start.load() != send_end.load() || send_segments.HOLDS_DATAGRAMS() ||
           TLS_RECORDS_PENDING();
}

// A held sender; or a TLS handshake under way, whose caller is the sender
// and sends only the handshake's records.
bool SOCKET::NOBODY_SENDS() {
    if (hold_state.load() == -1) return true;
    const std::uint32_t tls_now = tls_layer.flags.load();
    return (tls_now & TLS_ARMED) != 0 && (tls_now & TLS_PROTECTED) == 0;
}

bool SOCKET::CLOSED_SINCE(const CLOSE_COUNT* closes_seen) {
    return closes_seen != nullptr && channel.closes_made.load() != *closes_seen;
}

void SOCKET::WAIT_FOR_DRAIN(const CLOSE_COUNT* closes_seen) {
    std::uint32_t progress = outbound.progress.load();
    double last_progress = PLATFORM::REAL_SECONDS();
    std::uint32_t news_seen = NEWS();
    while (SEND_PENDING()) {
        // Nobody could send what is queued: no connection, or a held sender;
        // or the connection this close was made for is gone already.
        if (handle.load() == -1 || NOBODY_SENDS() || CLOSED_SINCE(closes_seen)) return;
        const std::uint32_t now = outbound.progress.load();
        if (now != progress) {
            progress = now;
            last_progress = PLATFORM::REAL_SECONDS();
        }
        const double left = channel.linger.load() - (PLATFORM::REAL_SECONDS() - last_progress);
        if (left <= 0) return;
        AWAIT_NEWS(news_seen, left);
    }
}

void SOCKET::CONNECTION_ENDED(CLOSE_COUNT closes_seen, ENDING ending, bool wait) {
    if (wait || engine_place.slot == nullptr) {
        CLOSE_CONNECTION(true, &closes_seen, ending);
    } else {
        ENGINE_CORE::DRAIN_THEN_CLOSE(engine_place.slot, closes_seen, ending);
    }
}

// A worker may have begun closing it already; either way it is gone, and
// the object reads as closed, when this returns.
void SOCKET::DROP_CONNECTION(CLOSE_COUNT closes_seen, std::int32_t fd) {
    CLOSE_CONNECTION(false, &closes_seen, ENDING{END_CAUSE::CALL, 0}, false, false);
    while (handle.load() == fd) PLATFORM::SLEEP_ONE_MS();
}

std::int32_t SOCKET::CLOSE_CONNECTION(bool drain, const CLOSE_COUNT* closes_seen, ENDING ending,
                                      bool reset, bool listener_too) {
    TESKNET_SEAM(CLOSE_BEGINS);
    if (CLOSED_SINCE(closes_seen)) return 0;
    if (drain) {
        WAIT_FOR_DRAIN(closes_seen);
        // What was queued went first; TLS's close notification goes last.
        if (TLS_SAY_GOODBYE()) WAIT_FOR_DRAIN(closes_seen);
    }
    std::lock_guard<std::mutex> close_lock(channel.close_mutex);
    std::int32_t fd = -1;
    {
        SCOPED_LOCK recv_lock(recv_mutex);
        SCOPED_LOCK send_lock(send_mutex);
        // The connection the worker saw fail is already gone.
        if (CLOSED_SINCE(closes_seen)) return 0;
        fd = handle.load();
        if (fd != -1) {
            channel.closing.store(fd);
            channel.closes_made.fetch_add(1);
        }
        if (fd != -1 || listener.load() != -1) NOTE_DETAIL(nullptr, WHY_ENDED(ending, kind.load()));
    }
    std::int32_t result = 0;
    // Only a close under channel.close_mutex gives the descriptor back, so it is
    // still this connection's here.
    const bool resetting = fd != -1 && reset && kind.load() == 0;
    if (resetting) PLATFORM::RESET_ON_CLOSE(fd);
    if (fd != -1) result = RELEASE_CONNECTION(fd, resetting);
    if (result == 0 && listener_too) result = RELEASE_LISTENER();
    return result;
}

}  // namespace TESK
