// Why a connection closed, for ERROR_DETAIL: what happened and the system's
// error code of the failed call (0 when there was none). SOCKET names these
// SOCKET::END_CAUSE and SOCKET::ENDING.
#pragma once

#include <cstdint>

namespace TESK {

enum class END_CAUSE : std::int32_t {
    NONE,
    CALL,
    PEER_CLOSED,
    RESET,
    PORT_UNREACHABLE,
    RECEIVE_FAILED,
    SEND_FAILED,
    NO_MEMORY
};

struct ENDING {
    END_CAUSE cause = END_CAUSE::CALL;
    std::int32_t system_code = 0;
};

}  // namespace TESK
