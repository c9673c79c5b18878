// Opening datagram sockets, and the connect time-out.
#include <cmath>

#include "tesknet/net/record.h"
#include "tesknet/socket.h"

namespace TESK {

ERROR_CODE SOCKET::OPEN_DATAGRAM(std::uint16_t local_port) {
    // An early look, so that an object already open, or one whose engine is refusing, makes no
    // descriptor; STORE_FRESH tests both again under send_mutex.
    if (OPENING_REFUSED(handle)) return REFUSE_OPEN(ERROR_BIND);
    std::int32_t fresh = -1;
    const ERROR_CODE result = BIND_DATAGRAM(fresh, address, local_port);
    // Kind 2 here and kind 1 for the peer forms: being non-zero, neither makes STORE_FRESH clear
    // the queued datagram boundaries, as a stream's kind 0 does.
    return STORE_OPENED(result, fresh, handle, ERROR_BIND, 2,
                        OPENING{"binding", 0, local_port, nullptr});
}

ERROR_CODE SOCKET::OPEN_DATAGRAM_PEER(std::int32_t ipv4_address, std::uint16_t port,
                                      std::uint16_t local_port) {
    if (OPENING_REFUSED(handle)) return REFUSE_OPEN(ERROR_CONNECT);
    std::int32_t fresh = -1;
    const ERROR_CODE result = CONNECT_DATAGRAM(fresh, address, ipv4_address, port, local_port);
    // The detail names the port that failed: with local port 5000 and peer port 7000, ERROR_BIND
    // reports 5000 and any other result 7000.
    return STORE_OPENED(
        result, fresh, handle, ERROR_CONNECT, 1,
        OPENING{"connecting to", ipv4_address, result == ERROR_BIND ? local_port : port, nullptr});
}

ERROR_CODE SOCKET::OPEN_DATAGRAM_PEER(const std::string& host, std::uint16_t port,
                                      std::uint16_t local_port) {
    if (OPENING_REFUSED(handle)) return REFUSE_OPEN(ERROR_CONNECT);
    std::int32_t fresh = -1;
    ENDPOINT peer;
    const ERROR_CODE result = CONNECT_DATAGRAM_HOST_ANY(fresh, peer, host, port, local_port,
                                                        channel.connect_timeout.load());
    // With no endpoint filled in, the record keeps its earlier address; a failed bind or connect
    // that did fill one in still replaces it.
    if (peer.family != ENDPOINT::NONE && result != ERROR_INIT) address = RECORD_FORM(peer);
    return STORE_OPENED(
        result, fresh, handle, ERROR_CONNECT, 1,
        OPENING{"connecting to", 0, result == ERROR_BIND ? local_port : port, &host});
}

ERROR_CODE SOCKET::OPEN_DATAGRAM(const ENDPOINT& local) {
    if (OPENING_REFUSED(handle)) return REFUSE_OPEN(ERROR_BIND);
    std::int32_t fresh = -1;
    // The bind gets a copy, so the record takes what the call leaves in `bound` while the failure
    // detail names the endpoint asked for.
    ENDPOINT bound = local;
    const ERROR_CODE result = BIND_DATAGRAM_ENDPOINT(fresh, bound);
    if (result != ERROR_INIT) address = RECORD_FORM(bound);
    return STORE_OPENED(result, fresh, handle, ERROR_BIND, 2,
                        OPENING{"binding", 0, local.port, nullptr, &local});
}

// NaN needs its own test because it compares false with everything; -1 and NaN both store 0.
// Openings load the value as they connect, so a change does not reach a connect already under way.
void SOCKET::SET_CONNECT_TIMEOUT(double seconds) {
    // The one time-out rule: +infinity, like 0, is no limit.
    channel.connect_timeout.store(
        std::isnan(seconds) || seconds < 0 || seconds == INFINITY ? 0.0 : seconds);
}

double SOCKET::CONNECT_TIMEOUT() {
    return channel.connect_timeout.load();
}

}  // namespace TESK
