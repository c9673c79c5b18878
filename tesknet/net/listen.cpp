// Server sockets: binding a handle and listening on a port.
#include "tesknet/net.h"
#include "tesknet/net/close-after-failure.h"
#include "tesknet/net/record.h"
#include "tesknet/net/startup.h"
#include "tesknet/platform/platform.h"

namespace TESK {

// Opens IPv4 listeners in stages: LISTEN_PORT passes address 0 for all interfaces, LISTEN_ADDRESS
// makes the socket, BIND_HANDLE binds it, and listening follows. A socket that fails at any stage
// is closed by LISTEN_ADDRESS, with the system error kept.
ERROR_CODE LISTEN_PORT(std::int32_t& handle, ADDRESS_RECORD& record, std::uint16_t port,
                       std::int32_t backlog) {
    return LISTEN_ADDRESS(handle, record, 0, port, backlog);
}

ERROR_CODE LISTEN_ADDRESS(std::int32_t& handle, ADDRESS_RECORD& record, std::int32_t ipv4,
                          std::uint16_t port, std::int32_t backlog) {
    KEEP_NETWORK_STARTUP();
    const std::int32_t fresh = PLATFORM::STREAM_SOCKET();
    if (fresh == -1) return ERROR_INIT;
    const ERROR_CODE code = BIND_HANDLE(handle, record, port, ipv4, fresh);
    if (code != ERROR_NONE) {
        NET::CLOSE_AFTER_FAILURE(fresh);
        return code;
    }
    if (PLATFORM::LISTEN_ON(handle, backlog) != 0) {
        NET::CLOSE_AFTER_FAILURE(handle);
        // BIND_HANDLE has already stored the socket in handle, so it is reset to keep the caller
        // from using a closed one.
        handle = -1;
        return ERROR_LISTEN;
    }
    PLATFORM::LOCAL_ENDPOINT(handle, record);  // the port chosen for port 0
    return ERROR_NONE;
}

std::int32_t LOCAL_ENDPOINT(std::int32_t handle, ADDRESS_RECORD& record) {
    return PLATFORM::LOCAL_ENDPOINT(handle, record) == 0 ? -1 : 0;
}

// On failure fresh stays open and belongs to the caller, and handle is unchanged.
ERROR_CODE BIND_HANDLE(std::int32_t& handle, ADDRESS_RECORD& record, std::uint16_t port,
                       std::int32_t ipv4, std::int32_t fresh) {
    // Address reuse affects the bind itself, so it has to be set first.
    if (PLATFORM::SET_REUSE_ADDRESS(fresh) != 0) return ERROR_REUSE;
    record = IPV4_RECORD(ipv4, port);
    if (PLATFORM::BIND_TO(fresh, record) != 0) return ERROR_BIND;
    handle = fresh;
    return ERROR_NONE;
}

}  // namespace TESK
