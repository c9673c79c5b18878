// Opening connections: client, server and accepts.
#include <cmath>

#include "tesknet/engine/engine-core.h"
#include "tesknet/net/accept-loop.h"
#include "tesknet/net/record.h"
#include "tesknet/socket.h"
#include "tesknet/socket/test-seam.h"

namespace TESK {

// For the connection handle, the test that none is open, the kind, the
// segments, the ends and the store are one step under send_mutex, so a
// refused opening touches nothing, and the send worker, which reads `kind`
// only after entering the handle (the handle protocol's rule 2), always sees
// the kind of the handle it entered. A listener is not the connection:
// storing one leaves the kind and the queued datagrams of an open connection
// alone.
bool SOCKET::STORE_FRESH(std::atomic<std::int32_t>& field, std::int32_t fresh,
                         std::int32_t opened_kind) {
    // Looked at again: the engine's destruction may have begun since the
    // opening began.
    if (ENGINE_GONE()) return false;
    TESKNET_SEAM(OPEN_BEFORE_STORE);
    // Read before any lock, noted only by the opening that stores, with the
    // store: one refused because another stored first leaves the ends alone.
    ENDPOINT peer_end;
    ENDPOINT local_end;
    PLATFORM::PEER_ENDPOINT(fresh, peer_end);
    PLATFORM::LOCAL_ENDPOINT(fresh, local_end);
    if (&field != &handle) {
        std::int32_t expected = -1;
        if (!field.compare_exchange_strong(expected, fresh)) return false;
        NOTE_ENDS(peer_end, local_end);
        // Looked at again once stored, as the engine's stop takes each
        // listener after it begins refusing: either the stop finds this one
        // and closes it, or this sees the refusal and closes it as the stop
        // would, waiting out any caller that began accepting on it meanwhile.
        if (ENGINE_GONE()) RELEASE_LISTENER();
        return true;
    }
    SCOPED_LOCK lock(send_mutex);
    if (handle.load() != -1) return false;
    // Again under send_mutex, which the engine's stop takes to close each
    // object once it refuses: either the stop finds this handle stored and
    // closes it, or this sees the refusal.
    if (ENGINE_GONE()) return false;
    // A stream keeps no boundaries: datagrams still queued go as bytes.
    if (opened_kind == 0) send_segments.CLEAR();
    kind.store(opened_kind);
    outbound.refusal_held.store(0);
    outbound.sends_refused.store(0);
    // Nothing was sent on this connection yet: its first put is a first
    // word, sent by the put itself, however recently the last one sent.
    outbound.last_sent_at.store(0.0);
    // An engine's set takes the descriptor before anyone can know it.
    if (engine_place.slot != nullptr) {
        ENGINE_CORE::WATCH_OPENING(engine_place.slot, fresh, channel.closes_made.load());
    }
    NOTE_ENDS(peer_end, local_end);
    handle.store(fresh);
    return true;
}

bool SOCKET::ENGINE_GONE() const {
    return engine_place.core != nullptr && engine_place.core->REFUSING();
}

bool SOCKET::OPENING_REFUSED(const std::atomic<std::int32_t>& field) const {
    return field.load() != -1 || ENGINE_GONE();
}

void SOCKET::TELL_OPENED() {
    if (engine_place.slot == nullptr || ENGINE_CORE::OPENING_NEEDS_NOTIFY(*this)) WAKE_WORKERS();
}

ERROR_CODE SOCKET::OPEN_CLIENT(std::int32_t ipv4_address, std::uint16_t port) {
    if (OPENING_REFUSED(handle)) return REFUSE_OPEN(ERROR_CONNECT);
    TESKNET_SEAM(OPEN_BEFORE_CONNECT);
    std::int32_t fresh = -1;
    const ERROR_CODE result =
        CONNECT_ADDRESS(fresh, address, ipv4_address, port, channel.connect_timeout.load());
    return STORE_OPENED(result, fresh, handle, ERROR_CONNECT, 0,
                        OPENING{"connecting to", ipv4_address, port, nullptr});
}

ERROR_CODE SOCKET::OPEN_CLIENT(const std::string& host, std::uint16_t port) {
    if (OPENING_REFUSED(handle)) return REFUSE_OPEN(ERROR_CONNECT);
    std::int32_t fresh = -1;
    const ERROR_CODE result = CONNECT_BY_NAME(fresh, host, port, channel.connect_timeout.load());
    return STORE_OPENED(result, fresh, handle, ERROR_CONNECT, 0,
                        OPENING{"connecting to", 0, port, &host});
}

ERROR_CODE SOCKET::CONNECT_BY_NAME(std::int32_t& fresh, const std::string& host, std::uint16_t port,
                                   double timeout_seconds) {
    ENDPOINT connected;
    const ERROR_CODE result = CONNECT_HOST_ANY(fresh, connected, host, port, timeout_seconds);
    // As the IPv4 form: the endpoint tried stays after a failed connect, the
    // record is untouched after every earlier failure.
    if (connected.family != ENDPOINT::NONE && (result == ERROR_NONE || result == ERROR_CONNECT)) {
        address = RECORD_FORM(connected);
    }
    return result;
}

ERROR_CODE SOCKET::OPEN_CLIENT(const ENDPOINT& peer) {
    if (OPENING_REFUSED(handle)) return REFUSE_OPEN(ERROR_CONNECT);
    std::int32_t fresh = -1;
    const ERROR_CODE result = CONNECT_ENDPOINT(fresh, peer, channel.connect_timeout.load());
    if (result != ERROR_INIT) address = RECORD_FORM(peer);
    return STORE_OPENED(result, fresh, handle, ERROR_CONNECT, 0,
                        OPENING{"connecting to", 0, peer.port, nullptr, &peer});
}

ERROR_CODE SOCKET::OPEN_SERVER(std::uint16_t port, std::int32_t backlog) {
    if (OPENING_REFUSED(listener)) return REFUSE_OPEN(ERROR_LISTEN);
    std::int32_t fresh = -1;
    const ERROR_CODE result = LISTEN_DUAL_STACK(fresh, address, port, backlog);
    return STORE_OPENED(result, fresh, listener, ERROR_LISTEN, 0,
                        OPENING{"listening on", 0, port, nullptr});
}

ERROR_CODE SOCKET::OPEN_SERVER(const ENDPOINT& local, std::int32_t backlog) {
    if (OPENING_REFUSED(listener)) return REFUSE_OPEN(ERROR_LISTEN);
    std::int32_t fresh = -1;
    ENDPOINT bound = local;
    const ERROR_CODE result = LISTEN_ENDPOINT(fresh, bound, backlog);
    if (result != ERROR_INIT && result != ERROR_REUSE) address = RECORD_FORM(bound);
    return STORE_OPENED(result, fresh, listener, ERROR_LISTEN, 0,
                        OPENING{"listening on", 0, local.port, nullptr, &local});
}

ERROR_CODE SOCKET::OPEN_SERVER(std::int32_t ipv4_address, std::uint16_t port,
                               std::int32_t backlog) {
    if (OPENING_REFUSED(listener)) return REFUSE_OPEN(ERROR_LISTEN);
    std::int32_t fresh = -1;
    const ERROR_CODE result = LISTEN_ADDRESS(fresh, address, ipv4_address, port, backlog);
    return STORE_OPENED(result, fresh, listener, ERROR_LISTEN, 0,
                        OPENING{"listening on", ipv4_address, port, nullptr});
}

std::int32_t SOCKET::ACCEPT(double timeout_seconds) {
    return ACCEPT_FROM(*this, timeout_seconds);
}

// A listener that serves TLS: the accepted connection's handshake ends
// within the accept's time-out (or TLS_ACCEPT_HANDSHAKE_SECONDS when the
// accept waits without limit or polls once); a client whose handshake fails
// or stalls is dropped and the accept goes on within its time-out.
std::int32_t SOCKET::ACCEPT_FROM(SOCKET& listener_owner, double timeout_seconds) {
    const double start = PLATFORM::NOW_SECONDS();
    for (double left = timeout_seconds;;) {
        const std::int32_t accepted = ACCEPT_ONCE(listener_owner, left);
        if (accepted != -2) return accepted;
        if (NET::WAITS_FOR_EVER(timeout_seconds)) continue;
        const double used = PLATFORM::NOW_SECONDS() - start;
        if (!(timeout_seconds > 0) || used >= timeout_seconds) return 0;
        left = timeout_seconds - used;
    }
}

// ACCEPT_FROM within `timeout_seconds`: true, false, or -2 when a TLS
// client was accepted and dropped.
std::int32_t SOCKET::ACCEPT_ONCE(SOCKET& listener_owner, double timeout_seconds) {
    // Refused before a connection is taken off the listener, which another
    // object may then accept.
    if (OPENING_REFUSED(handle)) return 0;
    LISTENER_USE use;
    const std::int32_t fd = listener_owner.ENTER_LISTENER(use);
    if (fd == -1) return 0;
    ADDRESS_RECORD peer{};
    const double start = PLATFORM::NOW_SECONDS();
    const std::int32_t accepted = NET::ACCEPT_LOOP(
        fd, timeout_seconds, &peer, [&] { return listener_owner.listener.load() == fd; },
        [&](double seconds_left) {
            // The next attempt comes as soon as a connection waits or the
            // listener is shut down; rounded up, so the wait never ends
            // before the time-out, and bounded, so a clock a test put in
            // place is read again.
            const double bound = std::fmin(seconds_left, WAIT_RECHECK_SECONDS);
            PLATFORM::WAIT_READABLE(fd, static_cast<std::int32_t>(std::ceil(bound * 1000.0)));
        });
    listener_owner.LEAVE_LISTENER(use);
    if (accepted == -1) return 0;
    // A TLS session is armed before the handle is stored, and the send turn
    // held until the handshake has ended (TLS_HANDSHAKE).
    std::unique_lock<std::mutex> turn;
    if (listener_owner.TLS_SERVES()) {
        turn = std::unique_lock<std::mutex>(outbound.turn);
        if (!TLS_ARM_SERVER(listener_owner)) {
            CLOSE_HANDLE(accepted);
            return -2;
        }
    }
    const CLOSE_COUNT closes = channel.closes_made.load();
    if (!STORE_FRESH(handle, accepted, 0)) {
        CLOSE_HANDLE(accepted);
        if (turn.owns_lock()) TLS_FORGET();
        return 0;
    }
    address = peer;
    NOTE_DETAIL(nullptr, ENDING{END_CAUSE::NONE, 0});
    TELL_OPENED();
    if (!turn.owns_lock()) return -1;
    const bool timed = timeout_seconds > 0 && !NET::WAITS_FOR_EVER(timeout_seconds);
    const double deadline =
        timed ? start + timeout_seconds : PLATFORM::NOW_SECONDS() + TLS_ACCEPT_HANDSHAKE_SECONDS;
    if (TLS_HANDSHAKE(deadline) == ERROR_NONE) return -1;
    DROP_CONNECTION(closes, accepted);
    return -2;
}

void SOCKET::NOTE_ENDS(const ENDPOINT& peer, const ENDPOINT& local) {
    SCOPED_LOCK lock(channel.ends_mutex);
    channel.peer_end = peer;
    channel.local_end = local;
}

ENDPOINT SOCKET::PEER() {
    SCOPED_LOCK lock(channel.ends_mutex);
    return channel.peer_end;
}

ENDPOINT SOCKET::LOCAL() {
    SCOPED_LOCK lock(channel.ends_mutex);
    return channel.local_end;
}

}  // namespace TESK
