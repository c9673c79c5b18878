// Client connections: by host text, by address, on a given handle.
#include "tesknet/net.h"
#include "tesknet/net/close-after-failure.h"
#include "tesknet/net/record.h"
#include "tesknet/net/resolve-within.h"
#include "tesknet/net/startup.h"
#include "tesknet/platform/platform.h"

namespace TESK {

// Each function does one step and hands on to the next: host text is resolved, a socket is made
// for the address, and the socket is connected. RESOLVE_WITHIN lowers timeout_seconds in place, so
// lookup and connect share one limit: of 5 seconds, a 2 second lookup leaves 3. The caller's
// handle is written only after a successful connect.
ERROR_CODE CONNECT_HOST(std::int32_t& handle, ADDRESS_RECORD& record, const std::string& host,
                        std::uint16_t port, double timeout_seconds) {
    std::int32_t ipv4 = -1;
    const ERROR_CODE looked_up = RESOLVE_WITHIN(ipv4, host, timeout_seconds);
    if (looked_up != ERROR_NONE) return looked_up;
    return CONNECT_ADDRESS(handle, record, ipv4, port, timeout_seconds);
}

ERROR_CODE CONNECT_ADDRESS(std::int32_t& handle, ADDRESS_RECORD& record, std::int32_t ipv4,
                           std::uint16_t port, double timeout_seconds) {
    KEEP_NETWORK_STARTUP();
    const std::int32_t fresh = PLATFORM::STREAM_SOCKET();
    if (fresh == -1) return ERROR_INIT;
    const ERROR_CODE code = CONNECT_HANDLE(handle, record, ipv4, port, fresh, timeout_seconds);
    // CONNECT_HANDLE leaves a failed socket open, so its maker closes it here, keeping the system
    // error for the caller.
    if (code != ERROR_NONE) NET::CLOSE_AFTER_FAILURE(fresh);
    return code;
}

ERROR_CODE CONNECT_HANDLE(std::int32_t& handle, ADDRESS_RECORD& record, std::int32_t ipv4,
                          std::uint16_t port, std::int32_t fresh, double timeout_seconds) {
    if (PLATFORM::SET_REUSE_ADDRESS(fresh) != 0) return ERROR_REUSE;
    // Filled before connecting, so the record names the peer even when the connect fails.
    record = IPV4_RECORD(ipv4, port);
    const std::int32_t connected = timeout_seconds > 0
                                       ? PLATFORM::CONNECT_WITHIN(fresh, record, timeout_seconds)
                                       : PLATFORM::CONNECT_TO(fresh, record);
    if (connected != 0) return ERROR_CONNECT;
    handle = fresh;
    return ERROR_NONE;
}

}  // namespace TESK
