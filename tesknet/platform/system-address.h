// Conversions between tesknet's endpoints and records and the system's socket
// addresses, the same for POSIX and Winsock (both have sockaddr_in6 and
// sockaddr_storage; only the length type differs).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>
#include <vector>

#include "tesknet/endpoint.h"
#include "tesknet/net.h"

namespace TESK::PLATFORM::SYSTEM {

#ifdef _WIN32
using ADDRESS_LENGTH = int;
#else
using ADDRESS_LENGTH = socklen_t;
#endif

// A socket address of either family and its length.
struct SYSTEM_ADDRESS {
    sockaddr_storage storage{};
    ADDRESS_LENGTH length = sizeof(sockaddr_storage);
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The record as the sockaddr_in it is laid out as.
inline SYSTEM_ADDRESS FROM_RECORD(const ADDRESS_RECORD& record) {
    SYSTEM_ADDRESS address;
    static_assert(sizeof(sockaddr_in) == sizeof(record));
    std::memcpy(&address.storage, &record, sizeof(record));
    address.length = sizeof(sockaddr_in);
    return address;
}

// The system's family for ENDPOINT::IPV4 or IPV6; AF_UNSPEC for any other.
inline int SYSTEM_FAMILY(std::uint16_t family) {
    if (family == ENDPOINT::IPV4) return AF_INET;
    if (family == ENDPOINT::IPV6) return AF_INET6;
    return AF_UNSPEC;
}

// false for an endpoint of no family.
inline bool FROM_ENDPOINT(const ENDPOINT& endpoint, SYSTEM_ADDRESS& address) {
    address = SYSTEM_ADDRESS{};
    if (endpoint.family == ENDPOINT::IPV4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(endpoint.port);
        std::memcpy(&v4->sin_addr, endpoint.address.data(), 4);
        address.length = sizeof(sockaddr_in);
        return true;
    }
    if (endpoint.family == ENDPOINT::IPV6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(endpoint.port);
        std::memcpy(&v6->sin6_addr, endpoint.address.data(), 16);
        v6->sin6_scope_id = endpoint.scope;
        address.length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// An IPv4 endpoint as the IPv4-mapped IPv6 address, for an IPv6 socket.
inline SYSTEM_ADDRESS MAPPED(const ENDPOINT& endpoint) {
    ENDPOINT mapped;
    mapped.family = ENDPOINT::IPV6;
    mapped.port = endpoint.port;
    mapped.address[10] = 0xFF;
    mapped.address[11] = 0xFF;
    std::memcpy(mapped.address.data() + 12, endpoint.address.data(), 4);
    SYSTEM_ADDRESS address;
    FROM_ENDPOINT(mapped, address);
    return address;
}

// The system's address as an endpoint, an IPv4-mapped one as plain IPv4; no
// family for any other kind of address.
inline ENDPOINT TO_ENDPOINT(const SYSTEM_ADDRESS& address) {
    ENDPOINT endpoint;
    if (address.storage.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
        endpoint.family = ENDPOINT::IPV4;
        endpoint.port = ntohs(v4->sin_port);
        std::memcpy(endpoint.address.data(), &v4->sin_addr, 4);
    } else if (address.storage.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
        endpoint.family = ENDPOINT::IPV6;
        endpoint.port = ntohs(v6->sin6_port);
        std::memcpy(endpoint.address.data(), &v6->sin6_addr, 16);
        endpoint.scope = v6->sin6_scope_id;
    }
    return PLAIN_ENDPOINT(endpoint);
}

// The system's address into a record: an IPv4 address (also a mapped one)
// as its record, an IPv6 one as family 0, address 0 and its port; anything
// else zeroed.
inline void TO_RECORD(const SYSTEM_ADDRESS& address, ADDRESS_RECORD& record) {
    if (address.storage.ss_family == AF_INET) {
        std::memcpy(&record, &address.storage, sizeof(record));
        return;
    }
    record = ADDRESS_RECORD{};
    const ENDPOINT endpoint = TO_ENDPOINT(address);
    if (endpoint.family == ENDPOINT::NONE) return;
    if (endpoint.family == ENDPOINT::IPV4) {
        record.family = AF_INET;
        std::memcpy(&record.ipv4, endpoint.address.data(), 4);
    }
    record.port = htons(endpoint.port);
}

// A datagram's sender into whichever form the caller asked for.
inline void STORE_SENDER(const SYSTEM_ADDRESS& address, ADDRESS_RECORD& record) {
    TO_RECORD(address, record);
}
inline void STORE_SENDER(const SYSTEM_ADDRESS& address, ENDPOINT& endpoint) {
    endpoint = TO_ENDPOINT(address);
}

// The endpoints of a getaddrinfo answer in its order, each once, port 0.
inline std::vector<ENDPOINT> ENDPOINTS_OF(const addrinfo* answer) {
    std::vector<ENDPOINT> found;
    for (const addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SYSTEM_ADDRESS address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        ENDPOINT endpoint = TO_ENDPOINT(address);
        endpoint.port = 0;
        if (endpoint.family == ENDPOINT::NONE) continue;
        bool seen = false;
        for (const ENDPOINT& earlier : found) seen = seen || earlier == endpoint;
        if (!seen) found.push_back(endpoint);
    }
    return found;
}

}  // namespace TESK::PLATFORM::SYSTEM
