// tesknet's socket address of either family: an IPv4 or an IPv6 address, a
// port and, for IPv6, the zone. A plain value that holds no platform type, so
// that it can be copied, compared, stored and printed anywhere; the platform
// layer converts it to and from the system's socket addresses.
#pragma once

#include <array>
#include <cstdint>

namespace TESK {

struct ADDRESS_RECORD;  // tesknet/net.h

struct ENDPOINT {
    // Values of `family`. They are tesknet's own, not the system's AF_ values
    // (which differ between systems).
    static constexpr std::uint16_t NONE = 0;
    static constexpr std::uint16_t IPV4 = 4;
    static constexpr std::uint16_t IPV6 = 6;

    std::uint16_t family = NONE;
    // Host byte order.
    std::uint16_t port = 0;
    // Network byte order. IPv4 uses the first four bytes; the rest stay zero,
    // so that equal endpoints have equal bytes.
    std::array<std::uint8_t, 16> address{};
    // The IPv6 zone (interface index, the number after "%" in fe80::1%2); 0
    // for none and always 0 for IPv4.
    std::uint32_t scope = 0;
};

// Equal when every field is equal. An IPv4-mapped IPv6 endpoint is not equal
// to the plain IPv4 one: PLAIN_ENDPOINT first.
inline bool operator==(const ENDPOINT& a, const ENDPOINT& b) {
    return a.family == b.family && a.port == b.port && a.address == b.address && a.scope == b.scope;
}
inline bool operator!=(const ENDPOINT& a, const ENDPOINT& b) {
    return !(a == b);
}
// A total order (family, address, port, scope), for sorted containers.
inline bool operator<(const ENDPOINT& a, const ENDPOINT& b) {
    if (a.family != b.family) return a.family < b.family;
    if (a.address != b.address) return a.address < b.address;
    if (a.port != b.port) return a.port < b.port;
    return a.scope < b.scope;
}

// An IPv4 endpoint: the address in network byte order (as RESOLVE gives it),
// the port in host order.
ENDPOINT IPV4_ENDPOINT(std::int32_t ipv4, std::uint16_t port);

// The record's address and port as an IPv4 endpoint. The family field is not
// read, as ENDPOINT_TEXT does not read it.
ENDPOINT RECORD_ENDPOINT(const ADDRESS_RECORD& record);

// The IPv4 record of the endpoint (family 2, port and address in network
// order): true for an IPv4 endpoint and for an IPv4-mapped IPv6 one
// (::ffff:a.b.c.d), which converts to the plain IPv4 record. false, with
// `record` untouched, for any other endpoint.
std::int32_t ENDPOINT_RECORD(const ENDPOINT& endpoint, ADDRESS_RECORD& record);

// An IPv4-mapped IPv6 endpoint as the plain IPv4 one (what a dual-stack
// socket reports for an IPv4 peer); any other endpoint unchanged.
ENDPOINT PLAIN_ENDPOINT(const ENDPOINT& endpoint);

// The endpoint's IPv4 address in network byte order, or -1 when it has none
// (an IPv6 endpoint that is not IPv4-mapped, or no family).
std::int32_t ENDPOINT_IPV4(const ENDPOINT& endpoint);

}  // namespace TESK
