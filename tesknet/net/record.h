// Filling an address record, shared by the record makers and the primitives.
#pragma once

#include <cstdint>

#include "tesknet/net.h"

namespace TESK {

// Family 2, the port (host order) turned to network order, the address as
// given, eight zero bytes.
ADDRESS_RECORD IPV4_RECORD(std::int32_t ipv4, std::uint16_t port);

}  // namespace TESK
