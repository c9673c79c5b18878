// Endpoints of either family and their IPv4 records.
#include "tesknet/endpoint.h"

#include <cstring>

#include "tesknet/net/record.h"
#include "tesknet/platform/platform.h"

namespace TESK {
namespace {

// ::ffff:0:0/96
bool IS_MAPPED(const ENDPOINT& endpoint) {
    if (endpoint.family != ENDPOINT::IPV6) return false;
    for (int i = 0; i < 10; ++i) {
        if (endpoint.address[i] != 0) return false;
    }
    // Ten zero bytes followed by two of 0xFF mark a mapped address; bytes 12 to 15 then hold the
    // IPv4 address.
    return endpoint.address[10] == 0xFF && endpoint.address[11] == 0xFF;
}

}  // namespace

ENDPOINT IPV4_ENDPOINT(std::int32_t ipv4, std::uint16_t port) {
    ENDPOINT endpoint;
    endpoint.family = ENDPOINT::IPV4;
    endpoint.port = port;
    // Copies the bytes as they lie in memory, without swapping, so reading them back the same way
    // gives the same value.
    std::memcpy(endpoint.address.data(), &ipv4, sizeof(ipv4));
    return endpoint;
}

ENDPOINT RECORD_ENDPOINT(const ADDRESS_RECORD& record) {
    return IPV4_ENDPOINT(record.ipv4, RECORD_PORT(record));
}

std::int32_t ENDPOINT_IPV4(const ENDPOINT& endpoint) {
    // Unwrapping first lets a mapped IPv6 address count as IPv4.
    const ENDPOINT plain = PLAIN_ENDPOINT(endpoint);
    if (plain.family != ENDPOINT::IPV4) return -1;
    std::int32_t ipv4;
    std::memcpy(&ipv4, plain.address.data(), sizeof(ipv4));
    return ipv4;
}

// Returns -1 when record was filled and 0 when the endpoint has no IPv4 form, in which case record
// is untouched.
std::int32_t ENDPOINT_RECORD(const ENDPOINT& endpoint, ADDRESS_RECORD& record) {
    const ENDPOINT plain = PLAIN_ENDPOINT(endpoint);
    if (plain.family != ENDPOINT::IPV4) return 0;
    record = IPV4_RECORD(ENDPOINT_IPV4(plain), plain.port);
    return -1;
}

ENDPOINT PLAIN_ENDPOINT(const ENDPOINT& endpoint) {
    if (!IS_MAPPED(endpoint)) return endpoint;
    std::int32_t ipv4;
    std::memcpy(&ipv4, endpoint.address.data() + 12, sizeof(ipv4));
    return IPV4_ENDPOINT(ipv4, endpoint.port);
}

ADDRESS_RECORD RECORD_FORM(const ENDPOINT& endpoint) {
    ADDRESS_RECORD record{};
    // On failure the record is still all zero, so setting the port completes the IPv6 form.
    if (ENDPOINT_RECORD(endpoint, record) != 0) return record;
    record.port = PLATFORM::HOST_TO_NETWORK_16(endpoint.port);
    return record;
}

}  // namespace TESK
