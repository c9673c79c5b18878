// What the reply reader takes from its connection: up to `max_bytes`
// received bytes, waiting up to `timeout_seconds` for the first of them.
// Returns the count taken (> 0), 0 on a time-out, -1 once the stream has
// ended and nothing is left. Stands in for SOCKET::GET_SOME, with the same
// contract, until the object offers it.
#pragma once

#include <cstdint>

#include "tesknet/socket.h"

namespace TESK {

std::int32_t HTTP_TAKE_SOME(SOCKET& connection, void* data, std::int32_t max_bytes,
                            double timeout_seconds);

}  // namespace TESK
