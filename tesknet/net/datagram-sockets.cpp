// Datagram sockets: bound to a local port, or connected to one peer.
#include "tesknet/net.h"
#include "tesknet/net/close-after-failure.h"
#include "tesknet/net/record.h"
#include "tesknet/net/resolve-within.h"
#include "tesknet/net/startup.h"
#include "tesknet/platform/platform.h"

namespace TESK {

// Makes datagram sockets that are either bound to a local port or tied to one peer, setting the
// caller's handle only on success. The connecting functions narrow down to
// CONNECT_DATAGRAM_ENDPOINT, which does the socket work for both families, and translate its
// result back to an IPv4 record.
ERROR_CODE BIND_DATAGRAM(std::int32_t& handle, ADDRESS_RECORD& record, std::uint16_t port) {
    KEEP_NETWORK_STARTUP();
    const std::int32_t fresh = PLATFORM::DATAGRAM_SOCKET();
    if (fresh == -1) return ERROR_INIT;
    record = IPV4_RECORD(0, port);
    if (PLATFORM::BIND_TO(fresh, record) != 0) {
        NET::CLOSE_AFTER_FAILURE(fresh);
        return ERROR_BIND;
    }
    // Reads the bound endpoint back, so that a request for port 0 reports the port the system
    // assigned.
    PLATFORM::LOCAL_ENDPOINT(fresh, record);
    handle = fresh;
    return ERROR_NONE;
}

// ERROR_INIT means no socket was made, and record then keeps its old value.
ERROR_CODE CONNECT_DATAGRAM(std::int32_t& handle, ADDRESS_RECORD& record, std::int32_t ipv4,
                            std::uint16_t port, std::uint16_t local_port) {
    const ERROR_CODE code =
        CONNECT_DATAGRAM_ENDPOINT(handle, IPV4_ENDPOINT(ipv4, port), local_port);
    // The record holds the peer from the bind step on.
    if (code != ERROR_INIT) record = IPV4_RECORD(ipv4, port);
    return code;
}

ERROR_CODE CONNECT_DATAGRAM_HOST(std::int32_t& handle, ADDRESS_RECORD& record,
                                 const std::string& host, std::uint16_t port,
                                 std::uint16_t local_port, double timeout_seconds) {
    std::int32_t ipv4 = -1;
    const ERROR_CODE looked_up = RESOLVE_WITHIN(ipv4, host, timeout_seconds);
    // A failed lookup or a used-up time-out returns before any socket exists, so nothing needs
    // closing.
    if (looked_up != ERROR_NONE) return looked_up;
    return CONNECT_DATAGRAM(handle, record, ipv4, port, local_port);
}

}  // namespace TESK
