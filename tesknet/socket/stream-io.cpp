// The stream hooks: where both cycles, and a put's own send, hand bytes of a
// stream connection to the platform. A connection armed for TLS goes through
// its session instead (tesknet/tls/); which one a call takes is decided from
// tls_layer.flags while the caller is published on the connection, so it never
// changes under a call (handle-protocol.cpp, rule 11).
#include "tesknet/socket.h"

namespace TESK {

bool SOCKET::TLS_HOLDS_BYTES() const {
    return (tls_layer.flags.load() & TLS_HELD_BYTES) != 0;
}

bool SOCKET::TLS_RECORDS_PENDING() const {
    return (tls_layer.flags.load() & TLS_RECORDS) != 0;
}

// Whether received bytes are ciphertext is decided once they are in: an
// upgrade arms the session before its first record goes out, and the peer
// answers nothing but records after that, so whatever arrives once the
// session is armed belongs to it.
std::int32_t SOCKET::RECEIVE_STREAM(std::int32_t fd, std::uint8_t* into, std::int32_t room,
                                    bool wait) {
    if (TLS_HOLDS_BYTES()) {
        const std::int32_t held = TLS_TAKE_HELD(into, room);
        if (held != PLATFORM::WOULD_BLOCK) return held;
    }
    const std::int32_t n =
        wait ? PLATFORM::RECEIVE(fd, into, room) : PLATFORM::RECEIVE_NOW(fd, into, room);
    if (n <= 0 || (tls_layer.flags.load() & TLS_ARMED) == 0) return n;
    return TLS_OPEN_RECORDS(into, n, room);
}

std::int32_t SOCKET::SEND_STREAM(std::int32_t fd, const std::uint8_t* from, std::int32_t len) {
    if ((tls_layer.flags.load() & TLS_ARMED) != 0) return TLS_SEND(fd, from, len);
    return PLATFORM::SEND(fd, from, len);
}

}  // namespace TESK
