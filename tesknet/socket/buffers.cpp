// The allocations behind recv_capacity and send_capacity. The capacity fields
// grow exactly as far as a transfer needs; the memory behind them grows
// geometrically, so that a side that falls behind costs amortised linear time.
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "tesknet/socket.h"

namespace TESK {
namespace {

// Grows `data` (of `allocated` bytes) to hold at least `capacity` bytes.
bool RESERVE(std::uint8_t*& data, std::int32_t& allocated, std::int32_t capacity) {
    if (capacity <= allocated) return true;
    constexpr std::int64_t largest = std::numeric_limits<std::int32_t>::max();
    const auto doubled = std::min<std::int64_t>(largest, 2 * static_cast<std::int64_t>(allocated));
    const auto target = static_cast<std::int32_t>(std::max<std::int64_t>(capacity, doubled));
    auto* grown = static_cast<std::uint8_t*>(std::realloc(data, static_cast<std::size_t>(target)));
    std::int32_t size = target;
    if (grown == nullptr && target > capacity) {
        grown = static_cast<std::uint8_t*>(std::realloc(data, static_cast<std::size_t>(capacity)));
        size = capacity;
    }
    if (grown == nullptr) return false;
    data = grown;
    allocated = size;
    return true;
}

}  // namespace

bool SOCKET::RESERVE_RECEIVE(std::int32_t capacity) {
    return RESERVE(recv_data, recv_allocated, capacity);
}

bool SOCKET::RESERVE_SEND(std::int32_t capacity) {
    return RESERVE(send_data, send_allocated, capacity);
}

}  // namespace TESK
