// The memory behind recv_capacity and send_capacity. The capacity fields grow
// exactly as far as a transfer needs; the allocations behind them grow
// geometrically, and the receive buffer's unread bytes move to the front by a
// pointer shift, so a side that falls behind costs amortised linear time.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "tesknet/socket.h"

namespace TESK {
namespace {

constexpr std::int64_t LARGEST = std::numeric_limits<std::int32_t>::max();

// Twice what is needed, so that many cycles of growth or movement pass before
// the next copy; exactly what is needed when twice cannot be had.
template <typename ALLOCATE>
std::uint8_t* ALLOCATE_ROOMY(std::int64_t needed, std::int64_t& size, ALLOCATE allocate) {
    size = std::min(2 * needed, 2 * LARGEST);
    std::uint8_t* memory = allocate(static_cast<std::size_t>(size));
    if (memory == nullptr && size > needed) {
        size = needed;
        memory = allocate(static_cast<std::size_t>(size));
    }
    return memory;
}

}  // namespace

bool SOCKET::RESERVE_SEND(std::int32_t capacity) {
    if (capacity <= send_allocated) return true;
    std::int64_t size = 0;
    std::uint8_t* grown =
        ALLOCATE_ROOMY(std::min<std::int64_t>(capacity, LARGEST), size, [this](std::size_t bytes) {
            return static_cast<std::uint8_t*>(std::realloc(send_data, bytes));
        });
    if (grown == nullptr) return false;
    send_data = grown;
    send_allocated = static_cast<std::int32_t>(std::min(size, LARGEST));
    return true;
}

// recv_data must hold `capacity` bytes, keeping the unread ones in place by
// index. A new block of twice the capacity is taken once the capacity passes
// three quarters of the allocation, so blocks grow by at least half each time
// and a quarter of the block is always free for pointer shifts; otherwise the
// unread bytes slide to the block's front when the space behind recv_data is
// too short.
bool SOCKET::RESERVE_RECEIVE(std::int32_t capacity) {
    const std::int64_t start = recv_start.load();
    const std::int64_t unread = recv_end.load() - start;
    if (4 * static_cast<std::int64_t>(capacity) > 3 * recv_allocated) {
        std::int64_t size = 0;
        std::uint8_t* block = ALLOCATE_ROOMY(capacity, size, [](std::size_t bytes) {
            return static_cast<std::uint8_t*>(std::malloc(bytes));
        });
        if (block == nullptr) return false;
        std::memcpy(block + start, recv_data + start, static_cast<std::size_t>(unread));
        std::free(recv_block);
        recv_block = block;
        recv_data = block;
        recv_allocated = size;
        return true;
    }
    if ((recv_data - recv_block) + capacity > recv_allocated) {
        std::memmove(recv_block + start, recv_data + start, static_cast<std::size_t>(unread));
        recv_data = recv_block;
    }
    return true;
}

// Moves the unread bytes to index 0, usually by shifting recv_data. A copy
// comes only once the shifts have used up the free quarter of the block, so
// between two copies a third of the capacity or more has been read, and a
// copy moves no more than the capacity.
void SOCKET::COMPACT_RECEIVE() {
    const std::int32_t start = recv_start.load();
    const std::int32_t unread = recv_end.load() - start;
    recv_data += start;
    if ((recv_data - recv_block) + recv_capacity > recv_allocated) {
        std::memmove(recv_block, recv_data, static_cast<std::size_t>(unread));
        recv_data = recv_block;
    }
    recv_start.store(0);
    recv_end.store(unread);
}

}  // namespace TESK
