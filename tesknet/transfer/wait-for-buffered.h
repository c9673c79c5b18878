// Waiting until a number of unread bytes is buffered: the wait of the
// peeking gets, which leave what they copy in place.
#pragma once

#include <cstdint>
#include <limits>

#include "tesknet/socket.h"
#include "tesknet/socket/deadline.h"

namespace TESK::TRANSFER {

// true once at least `needed` bytes are buffered. `timeout` in ms: -1 (or any
// other negative) one test, 0 no limit, above 0 that many ms. false once the
// object is closed with fewer buffered, since no more will arrive, and at
// once for more than the receive buffer can ever hold.
inline bool WAIT_FOR_BUFFERED(SOCKET& socket, std::int64_t needed, std::int32_t timeout) {
    if (needed > std::numeric_limits<std::int32_t>::max()) return false;
    const DEADLINE deadline = DEADLINE::MILLISECONDS(timeout);
    std::uint32_t news = socket.NEWS();
    while (socket.AVAILABLE() < needed) {
        const double left = deadline.LEFT();
        if (left <= 0) return false;
        if (socket.IS_CLOSED() && socket.AVAILABLE() < needed) return false;
        socket.NEED_BUFFERED(needed);
        socket.AWAIT_NEWS(news, left);
    }
    return true;
}

}  // namespace TESK::TRANSFER
