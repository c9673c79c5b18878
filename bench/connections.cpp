// Opening the benchmark's loopback connections.
#include "bench/connections.h"

#include <algorithm>

namespace BENCH {

TESK::SOCKET OBJECT_ON(TESK::ENGINE* engine) {
    return engine != nullptr ? TESK::SOCKET(*engine) : TESK::SOCKET();
}

OBJECT_WITH_PEER::OBJECT_WITH_PEER(TESK::ENGINE* engine) : object(OBJECT_ON(engine)) {
    if (object.OPEN_CLIENT(LOOPBACK, listener.PORT()) == TESK::ERROR_NONE) {
        peer = listener.ACCEPT_ONE();
    }
}

void OBJECT_WITH_PEER::STOP() {
    object.CLOSE();
    SHUTDOWN_BOTH(peer);
}

OBJECT_WITH_PEER::~OBJECT_WITH_PEER() {
    object.CLOSE();
    CLOSE_FD(peer);
}

// OPEN_SERVER cannot tell which port the kernel would choose, so it is given
// one that was free a moment ago; a port taken in between is tried again.
OBJECT_PAIR::OBJECT_PAIR(TESK::ENGINE* engine)
    : server(OBJECT_ON(engine)), client(OBJECT_ON(engine)) {
    for (int attempt = 0; attempt < 10 && !connected; ++attempt) {
        const std::uint16_t port = FREE_LOOPBACK_PORT();
        if (port == 0 || server.OPEN_SERVER(port, 1) != TESK::ERROR_NONE) continue;
        connected =
            client.OPEN_CLIENT(LOOPBACK, port) == TESK::ERROR_NONE && server.ACCEPT(5.0) != 0;
        if (!connected) {
            client.CLOSE();
            server.CLOSE();
        }
    }
}

std::int64_t GET_IN_PIECES(TESK::SOCKET& object, std::int64_t total,
                           std::vector<std::uint8_t>& piece, std::int32_t timeout) {
    std::int64_t got = 0;
    while (got < total) {
        auto elems = static_cast<std::int32_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(piece.size()), total - got));
        object.GET(piece.data(), elems, timeout, 0);
        if (elems == 0) break;
        got += elems;
    }
    return got;
}

}  // namespace BENCH
