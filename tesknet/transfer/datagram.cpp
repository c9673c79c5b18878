// Message-preserving transfer on the datagram kinds: SET_DESTINATION,
// PUT_DATAGRAM and GET_DATAGRAM.
#include <cmath>
#include <cstring>
#include <mutex>

#include "tesknet/net/record.h"
#include "tesknet/socket.h"
#include "tesknet/socket/deadline.h"
#include "tesknet/transfer/rate-window.h"

namespace TESK {
namespace {

// A datagram goes whole or not at all: the bucket must hold all of it, or be
// empty (a datagram larger than the bucket would otherwise never go).
bool ADMIT_WHOLE(std::int32_t limit, std::int32_t& level, double& carry, double& drain_time,
                 double now, std::int32_t len) {
    const std::int32_t allowed = TRANSFER::ADMIT(limit, level, carry, drain_time, now, len);
    return allowed == len || level <= 0;
}

}  // namespace

void SOCKET::SET_DESTINATION(const ADDRESS_RECORD& record) {
    {
        SCOPED_LOCK lock(send_mutex);
        destination = record;
        destination_endpoint = RECORD_ENDPOINT(record);
        if (record.family != 2 && record.family != 0) destination_endpoint.family = ENDPOINT::NONE;
        // Port 0 reaches nobody: no destination, so puts wait or refuse.
        send_to.store(record.port != 0 ? &destination : nullptr);
    }
    WAKE_WORKERS();  // stream bytes may have waited for a destination
}

std::uint32_t SOCKET::SENDS_REFUSED() {
    return outbound.sends_refused.load();
}

void SOCKET::SET_DESTINATION(const ENDPOINT& endpoint) {
    {
        SCOPED_LOCK lock(send_mutex);
        destination = RECORD_FORM(endpoint);
        destination_endpoint = endpoint;
        send_to.store(endpoint.port != 0 ? &destination : nullptr);
    }
    WAKE_WORKERS();
}

bool SOCKET::CURRENT_DESTINATION(ENDPOINT& to) {
    const ADDRESS_RECORD* record = send_to.load();
    if (record == nullptr || record->port == 0) return false;
    if (record == &destination) {
        to = destination_endpoint;
        return true;
    }
    // A record the caller pointed send_to at directly is read as it is now.
    // Its family goes to the system as it did when records were sent as
    // they lie: 2 (and 0, which Linux takes as IPv4) is IPv4, any other
    // family an endpoint the system refuses.
    to = RECORD_ENDPOINT(*record);
    if (record->family != 2 && record->family != 0) to.family = ENDPOINT::NONE;
    return true;
}

std::int32_t SOCKET::PUT_DATAGRAM(const void* data, std::int32_t len) {
    if (len < 0 || len > PLATFORM::MAX_DATAGRAM || (len > 0 && data == nullptr)) return 0;
    const std::int32_t current_kind = kind.load();
    if (handle.load() == -1 || (current_kind != 1 && current_kind != 2)) return 0;
    // A datagram not sent here, refused ones too, is queued for the worker,
    // which sends, drops or fails it as any queued one.
    std::int32_t sent_now = PLATFORM::WOULD_BLOCK;
    {
        // One put at a time: a datagram never lands inside another put.
        SCOPED_LOCK put(outbound.put_mutex);
        if (!FITS_SEND_BOUND(len)) return 0;
        std::unique_lock<std::mutex> turn = TRY_SEND_TURN(len);
        {
            SCOPED_LOCK lock(send_mutex);
            ENDPOINT to;
            const bool addressed = CURRENT_DESTINATION(to);
            if (current_kind == 2 && !addressed) return 0;

            const double now = PLATFORM::NOW_SECONDS();
            const std::int32_t limit = send_limit.load();
            if (!ADMIT_WHOLE(limit, send_window_count, outbound.drain_carry, send_window_time, now,
                             len))
                return 0;
            if (!MAKE_SEND_ROOM(len)) return 0;
            if (turn.owns_lock() && send_start.load() == send_end.load() &&
                !send_segments.HOLDS_DATAGRAMS()) {
                sent_now = SEND_DATAGRAM_DIRECTLY(data, len, current_kind == 2 ? &to : nullptr);
            }
            TRANSFER::ROLL_OVER(limit, send_window_count, outbound.window_bytes, send_rate_time,
                                send_rate_count, now);
            if (sent_now != len) {
                const std::int32_t end = send_end.load();
                send_segments.ADD_DATAGRAM(end - send_start.load(), len,
                                           current_kind == 2 ? &to : nullptr);
                if (len > 0) std::memcpy(send_data + end, data, static_cast<std::size_t>(len));
                send_end.store(end + len);
            }
            TRANSFER::COUNT(send_window_count, outbound.window_bytes, len);
        }
    }
    if (sent_now == len) {
        NOTE_SENT();
    } else {
        WAKE_WORKERS();  // an idle sender waits for work; an empty datagram is work too
    }
    return -1;
}

std::int32_t SOCKET::GET_DATAGRAM(std::string& message, ADDRESS_RECORD* from,
                                  double timeout_seconds) {
    ENDPOINT sender;
    const std::int32_t taken = GET_DATAGRAM(message, &sender, timeout_seconds);
    if (taken != 0 && from != nullptr) *from = RECORD_FORM(sender);
    return taken;
}

std::int32_t SOCKET::GET_DATAGRAM(std::string& message, std::nullptr_t, double timeout_seconds) {
    return GET_DATAGRAM(message, static_cast<ENDPOINT*>(nullptr), timeout_seconds);
}

std::int32_t SOCKET::GET_DATAGRAM(std::string& message, ENDPOINT* from, double timeout_seconds) {
    const std::int32_t current_kind = kind.load();
    if (current_kind != 1 && current_kind != 2) return 0;
    const DEADLINE deadline = DEADLINE::SECONDS(timeout_seconds);
    std::uint32_t news = NEWS();
    for (;;) {
        // Closed is read before the look, so a datagram stored just before
        // the close is still found.
        const bool closed = handle.load() == -1;
        bool taken = false;
        {
            SCOPED_LOCK lock(recv_mutex);
            INCOMING front;
            if (recv_datagrams.FRONT(AVAILABLE(), front)) {
                const double now = PLATFORM::NOW_SECONDS();
                const std::int32_t limit = recv_limit.load();
                if (ADMIT_WHOLE(limit, recv_window_count, inbound.drain_carry, recv_window_time,
                                now, front.length)) {
                    TRANSFER::ROLL_OVER(limit, recv_window_count, inbound.window_bytes,
                                        recv_rate_time, recv_rate_count, now);
                    const std::int32_t at = recv_start.load();
                    message.assign(reinterpret_cast<const char*>(recv_data + at),
                                   static_cast<std::size_t>(front.length));
                    recv_start.store(at + front.length);
                    recv_datagrams.TAKEN(front, AVAILABLE());
                    TRANSFER::COUNT(recv_window_count, inbound.window_bytes, front.length);
                    if (from != nullptr) *from = front.from;
                    taken = true;
                }
            } else if (closed) {
                return 0;
            }
        }
        if (taken) {
            ROOM_MADE();
            return -1;
        }
        const double left = deadline.LEFT();
        if (left <= 0) return 0;
        AWAIT_BYTES(news, left);
    }
}

}  // namespace TESK
