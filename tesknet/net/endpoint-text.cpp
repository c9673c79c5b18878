// Endpoints as text.
#include <cstring>

#include "tesknet/net.h"
#include "tesknet/net/address-literal.h"
#include "tesknet/platform/platform.h"

namespace TESK {

// Writes both address forms in the same layout. A record holds its port in network order and needs
// converting, while an endpoint's port is already in host order.
std::string ENDPOINT_TEXT(const ADDRESS_RECORD& record) {
    return "{address: " + PLATFORM::IPV4_TO_DOTTED(record.ipv4) +
           ", port: " + std::to_string(PLATFORM::NETWORK_TO_HOST_16(record.port)) + "}";
}

std::string ENDPOINT_TEXT(const ENDPOINT& endpoint) {
    std::string address;
    if (endpoint.family == ENDPOINT::IPV6) {
        address = NET::IPV6_TEXT(endpoint.address);
        // A scope of 3 appends "%3"; 0 means no scope and adds nothing.
        if (endpoint.scope != 0) address += "%" + std::to_string(endpoint.scope);
    } else {
        std::int32_t ipv4;
        // The first four address bytes are copied unchanged, matching how IPV4_ENDPOINT stored
        // them.
        std::memcpy(&ipv4, endpoint.address.data(), sizeof(ipv4));
        address = PLATFORM::IPV4_TO_DOTTED(ipv4);
    }
    return "{address: " + address + ", port: " + std::to_string(endpoint.port) + "}";
}

}  // namespace TESK
