// Filling an address record, shared by the record makers and the primitives.
#pragma once

#include <cstdint>

#include "tesknet/endpoint.h"
#include "tesknet/net.h"

namespace TESK {

// Family 2, the port (host order) turned to network order, the address as
// given, eight zero bytes.
ADDRESS_RECORD IPV4_RECORD(std::int32_t ipv4, std::uint16_t port);

// What a record field (ADDRESS(), recv_from, send_to's target) holds for an
// endpoint: its IPv4 record (ENDPOINT_RECORD) when it has one; for an IPv6
// endpoint family 0, address 0 and the port, so that ENDPOINT_TEXT of it
// still shows the port.
ADDRESS_RECORD RECORD_FORM(const ENDPOINT& endpoint);

}  // namespace TESK
