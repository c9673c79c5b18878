// Waiting until a number of unread bytes is buffered: the wait of the
// peeking gets, which leave what they copy in place.
#pragma once

#include <cstdint>
#include <limits>

#include "tesknet/socket.h"
#include "tesknet/socket/deadline.h"

namespace TESK::TRANSFER {

// While it lives, a waiting call may say needs (NEED_BUFFERED); its end drops
// them, however the call returns, so a wait given up leaves the bound as it
// was.
class NEED_SCOPE {
  public:
    explicit NEED_SCOPE(SOCKET& socket) : socket_(socket) {}
    ~NEED_SCOPE() { socket_.NEED_BUFFERED(0); }
    NEED_SCOPE(const NEED_SCOPE&) = delete;
    NEED_SCOPE& operator=(const NEED_SCOPE&) = delete;

  private:
    SOCKET& socket_;
};

// true once at least `needed` bytes are buffered. `timeout` in ms: -1 (or any
// other negative) one test, 0 no limit, above 0 that many ms. false once the
// object is closed with fewer buffered, since no more will arrive, and at
// once for more than the receive buffer can ever hold.
// The need it says belongs to this wait (NEED_SCOPE).
inline bool WAIT_FOR_BUFFERED(SOCKET& socket, std::int64_t needed, std::int32_t timeout) {
    if (needed > std::numeric_limits<std::int32_t>::max()) return false;
    const NEED_SCOPE need_scope(socket);
    const DEADLINE deadline = DEADLINE::MILLISECONDS(timeout);
    std::uint32_t news = socket.NEWS();
    while (socket.AVAILABLE() < needed) {
        const double left = deadline.LEFT();
        if (left <= 0) return false;
        if (socket.IS_CLOSED() && socket.AVAILABLE() < needed) return false;
        socket.NEED_BUFFERED(needed);
        socket.AWAIT_BYTES(news, left);
    }
    return true;
}

}  // namespace TESK::TRANSFER
