// Server sockets: binding a handle and listening on a port.
#include "tesknet/net.h"
#include "tesknet/net/record.h"
#include "tesknet/net/startup.h"
#include "tesknet/platform/platform.h"

namespace TESK {

ERROR_CODE LISTEN_PORT(std::int32_t& handle, ADDRESS_RECORD& record, std::uint16_t port,
                       std::int32_t backlog) {
    KEEP_NETWORK_STARTUP();
    const std::int32_t fresh = PLATFORM::STREAM_SOCKET();
    if (fresh == -1) return ERROR_INIT;
    const ERROR_CODE code = BIND_HANDLE(handle, record, port, 0, fresh);
    if (code != ERROR_NONE) {
        CLOSE_HANDLE(fresh);
        return code;
    }
    if (PLATFORM::LISTEN_ON(handle, backlog) != 0) {
        CLOSE_HANDLE(handle);
        handle = -1;
        return ERROR_LISTEN;
    }
    return ERROR_NONE;
}

ERROR_CODE BIND_HANDLE(std::int32_t& handle, ADDRESS_RECORD& record, std::uint16_t port,
                       std::int32_t ipv4, std::int32_t fresh) {
    if (PLATFORM::SET_REUSE_ADDRESS(fresh) != 0) return ERROR_REUSE;
    record = IPV4_RECORD(ipv4, port);
    if (PLATFORM::BIND_TO(fresh, record) != 0) return ERROR_BIND;
    handle = fresh;
    return ERROR_NONE;
}

}  // namespace TESK
