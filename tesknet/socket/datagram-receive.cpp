// The receive worker's receive in the datagram kinds.
#include <cstdlib>

#include "tesknet/socket.h"

namespace TESK {

// The buffer holds the largest IPv4 payload, so no datagram is ever cut. It
// lives on the heap, not on the worker's small stack, and only objects that
// open a datagram socket pay for it. Without it (out of memory) the
// worker's 8192-byte chunk would cut datagrams, so it receives nothing and
// tries again next cycle.
std::int32_t SOCKET::RECEIVE_ONE_DATAGRAM(std::int32_t fd, ENDPOINT& sender,
                                          const std::uint8_t*& bytes, bool wait) {
    if (inbound.datagram_chunk == nullptr) {
        inbound.datagram_chunk = static_cast<std::uint8_t*>(
            std::malloc(static_cast<std::size_t>(PLATFORM::MAX_DATAGRAM)));
        if (inbound.datagram_chunk == nullptr) return -1;
        BLOCK_MADE();
    }
    bytes = inbound.datagram_chunk;
    return wait ? PLATFORM::RECEIVE_DATAGRAM(fd, inbound.datagram_chunk, PLATFORM::MAX_DATAGRAM,
                                             sender)
                : PLATFORM::RECEIVE_DATAGRAM_NOW(fd, inbound.datagram_chunk, PLATFORM::MAX_DATAGRAM,
                                                 sender);
}

}  // namespace TESK
