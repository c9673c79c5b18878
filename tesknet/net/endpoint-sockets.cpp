// Stream and datagram sockets on endpoints of either family.
#include "tesknet/net.h"
#include "tesknet/net/attempt-order.h"
#include "tesknet/net/close-after-failure.h"
#include "tesknet/net/record.h"
#include "tesknet/net/resolve-within.h"
#include "tesknet/net/startup.h"
#include "tesknet/platform/platform.h"

namespace TESK {
namespace {

// Opens stream and datagram sockets for IPv4 or IPv6 endpoints, with the family of the given
// endpoint choosing the socket. The functions share one pattern: make a fresh socket, set its
// options, bind or connect, and store it in the caller's handle once that has worked; on failure
// the fresh socket is closed. The host versions first resolve the name to a list of endpoints,
// then either race them or take the first in attempt order. Listening on both families falls back
// to plain IPv4 when one socket cannot serve both.
bool IS_UNSPECIFIED(const ENDPOINT& endpoint) {
    for (const std::uint8_t byte : endpoint.address) {
        if (byte != 0) return false;
    }
    return true;
}

// An IPv6 socket about to bind `local`: "::" takes IPv4 peers too where the
// system lets it (true then), any other address IPv6 peers only.
bool CHOOSE_IPV6_ONLY(std::int32_t fd, const ENDPOINT& local) {
    // The option exists only on IPv6 sockets, so an IPv4 socket is left alone; false here just
    // means it does not serve both families.
    if (local.family != ENDPOINT::IPV6) return false;
    if (!IS_UNSPECIFIED(local)) {
        PLATFORM::SET_IPV6_ONLY(fd, true);
        return false;
    }
    // True only when the system accepted the change, which LISTEN_DUAL_STACK relies on to know
    // that IPv4 peers can reach the socket.
    return PLATFORM::SET_IPV6_ONLY(fd, false) == 0;
}

// The local endpoint of `fd` into `local` (the port the system chose).
void RESOLVE_LOCAL(std::int32_t fd, ENDPOINT& local) {
    PLATFORM::LOCAL_ENDPOINT(fd, local);
}

}  // namespace

ERROR_CODE CONNECT_ENDPOINT(std::int32_t& handle, const ENDPOINT& peer, double timeout_seconds) {
    KEEP_NETWORK_STARTUP();
    const std::int32_t fresh = PLATFORM::STREAM_SOCKET(peer.family);
    if (fresh == -1) return ERROR_INIT;
    ERROR_CODE code = ERROR_NONE;
    if (PLATFORM::SET_REUSE_ADDRESS(fresh) != 0) {
        code = ERROR_REUSE;
    } else if ((timeout_seconds > 0 ? PLATFORM::CONNECT_WITHIN(fresh, peer, timeout_seconds)
                                    : PLATFORM::CONNECT_TO(fresh, peer)) != 0) {
        code = ERROR_CONNECT;
    }
    if (code != ERROR_NONE) {
        NET::CLOSE_AFTER_FAILURE(fresh);
        return code;
    }
    handle = fresh;
    return ERROR_NONE;
}

ERROR_CODE LISTEN_ENDPOINT(std::int32_t& handle, ENDPOINT& local, std::int32_t backlog) {
    KEEP_NETWORK_STARTUP();
    const std::int32_t fresh = PLATFORM::STREAM_SOCKET(local.family);
    if (fresh == -1) return ERROR_INIT;
    ERROR_CODE code = ERROR_NONE;
    if (PLATFORM::SET_REUSE_ADDRESS(fresh) != 0) {
        code = ERROR_REUSE;
    } else {
        // Must come before the bind, since the system fixes which families the socket covers when
        // it binds. The result is ignored: an IPv6 listener is still useful without IPv4 peers.
        CHOOSE_IPV6_ONLY(fresh, local);
        if (PLATFORM::BIND_TO(fresh, local) != 0) code = ERROR_BIND;
    }
    if (code != ERROR_NONE) {
        NET::CLOSE_AFTER_FAILURE(fresh);
        return code;
    }
    if (PLATFORM::LISTEN_ON(fresh, backlog) != 0) {
        NET::CLOSE_AFTER_FAILURE(fresh);
        // Unlike the earlier failures, which leave handle as it was, a failed listen sets it to
        // -1, as LISTEN_ADDRESS does.
        handle = -1;
        return ERROR_LISTEN;
    }
    // Replaces a requested port 0 in local with the port actually bound.
    RESOLVE_LOCAL(fresh, local);
    handle = fresh;
    return ERROR_NONE;
}

ERROR_CODE LISTEN_DUAL_STACK(std::int32_t& handle, ADDRESS_RECORD& record, std::uint16_t port,
                             std::int32_t backlog) {
    KEEP_NETWORK_STARTUP();
    ENDPOINT any;
    any.family = ENDPOINT::IPV6;
    any.port = port;
    const std::int32_t fresh = PLATFORM::STREAM_SOCKET(ENDPOINT::IPV6);
    if (fresh != -1) {
        // The steps run left to right and stop at the first failure. A system that refuses to take
        // IPv4 peers on this socket counts as a failure too, because an IPv6-only listener would
        // shut out IPv4 clients.
        if (PLATFORM::SET_REUSE_ADDRESS(fresh) == 0 && CHOOSE_IPV6_ONLY(fresh, any) &&
            PLATFORM::BIND_TO(fresh, any) == 0 && PLATFORM::LISTEN_ON(fresh, backlog) == 0) {
            RESOLVE_LOCAL(fresh, any);
            // The record can hold only IPv4, so it shows address 0 with the port read back from
            // the IPv6 socket.
            record = IPV4_RECORD(0, any.port);
            handle = fresh;
            return ERROR_NONE;
        }
        // A plain close is enough, as the error of this try is not reported; the fallback below
        // sets its own result. Closing first also frees the port for it.
        CLOSE_HANDLE(fresh);
    }
    return LISTEN_ADDRESS(handle, record, 0, port, backlog);
}

ERROR_CODE BIND_DATAGRAM_ENDPOINT(std::int32_t& handle, ENDPOINT& local) {
    KEEP_NETWORK_STARTUP();
    const std::int32_t fresh = PLATFORM::DATAGRAM_SOCKET(local.family);
    if (fresh == -1) return ERROR_INIT;
    CHOOSE_IPV6_ONLY(fresh, local);
    if (PLATFORM::BIND_TO(fresh, local) != 0) {
        NET::CLOSE_AFTER_FAILURE(fresh);
        return ERROR_BIND;
    }
    RESOLVE_LOCAL(fresh, local);
    handle = fresh;
    return ERROR_NONE;
}

// Connecting a datagram socket sends nothing; it fixes the peer for later sends and filters what
// is received.
ERROR_CODE CONNECT_DATAGRAM_ENDPOINT(std::int32_t& handle, const ENDPOINT& peer,
                                     std::uint16_t local_port) {
    KEEP_NETWORK_STARTUP();
    const std::int32_t fresh = PLATFORM::DATAGRAM_SOCKET(peer.family);
    if (fresh == -1) return ERROR_INIT;
    ENDPOINT local;  // any address of the peer's family
    local.family = peer.family;
    local.port = local_port;
    ERROR_CODE code = ERROR_NONE;
    // Local port 0 skips the bind and leaves the choice of port to the system during the connect.
    if (local_port != 0 && PLATFORM::BIND_TO(fresh, local) != 0) {
        code = ERROR_BIND;
    } else if (PLATFORM::CONNECT_TO(fresh, peer) != 0) {
        code = ERROR_CONNECT;
    }
    if (code != ERROR_NONE) {
        NET::CLOSE_AFTER_FAILURE(fresh);
        return code;
    }
    handle = fresh;
    return ERROR_NONE;
}

// The lookup's time is already taken off timeout_seconds when the race starts, so both share the
// caller's limit.
ERROR_CODE CONNECT_HOST_ANY(std::int32_t& handle, ENDPOINT& connected, const std::string& host,
                            std::uint16_t port, double timeout_seconds) {
    std::vector<ENDPOINT> found;
    const ERROR_CODE looked_up = RESOLVE_ALL_WITHIN(found, host, port, timeout_seconds);
    if (looked_up != ERROR_NONE) return looked_up;
    return CONNECT_ANY(handle, connected, found, timeout_seconds);
}

ERROR_CODE CONNECT_DATAGRAM_HOST_ANY(std::int32_t& handle, ENDPOINT& peer, const std::string& host,
                                     std::uint16_t port, std::uint16_t local_port,
                                     double timeout_seconds) {
    std::vector<ENDPOINT> found;
    const ERROR_CODE looked_up = RESOLVE_ALL_WITHIN(found, host, port, timeout_seconds);
    if (looked_up != ERROR_NONE) return looked_up;
    const std::vector<ENDPOINT> order = NET::ATTEMPT_ORDER(found);
    if (order.empty()) return ERROR_RESOLVE;
    // Datagram connects get no answer to race on, so just the first address in order is used. The
    // peer is set before the connect and stays set if that fails.
    peer = order.front();
    return CONNECT_DATAGRAM_ENDPOINT(handle, peer, local_port);
}

std::int32_t LOCAL_ENDPOINT(std::int32_t handle, ENDPOINT& endpoint) {
    // Turns the platform's 0 for success into -1, and a failure into 0, so the result reads as
    // true or false.
    return PLATFORM::LOCAL_ENDPOINT(handle, endpoint) == 0 ? -1 : 0;
}

std::int32_t PEER_ENDPOINT(std::int32_t handle, ENDPOINT& endpoint) {
    return PLATFORM::PEER_ENDPOINT(handle, endpoint) == 0 ? -1 : 0;
}

}  // namespace TESK
