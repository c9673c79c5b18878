// The memory behind recv_capacity and send_capacity. The capacity fields grow
// exactly as far as a transfer needs; the allocations behind them grow
// geometrically, and the receive buffer's unread bytes move to the front by a
// pointer shift, so a side that falls behind costs amortised linear time.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "tesknet/socket.h"
#include "tesknet/socket/test-seam.h"

namespace TESK {
namespace {

constexpr std::int64_t LARGEST = std::numeric_limits<std::int32_t>::max();

// The largest block realloc may be asked for: beyond it a size_t would wrap
// (a 32-bit build) or pointer differences inside the block would overflow.
constexpr std::int64_t LARGEST_BLOCK = static_cast<std::int64_t>(std::min<std::uint64_t>(
    std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::ptrdiff_t>::max()));
static_assert(LARGEST <= LARGEST_BLOCK, "an int32 capacity must fit in one block");

// Reallocates `block` to `factor` times what is needed (at most LARGEST_BLOCK),
// so that many cycles of growth or movement pass before the next one; null
// (with `block` untouched) when that cannot be had. The caller falls back on
// what it needs exactly, which only it can tell.
std::uint8_t* GROW(std::uint8_t* block, std::int64_t needed, std::int64_t factor,
                   std::int64_t& size) {
    size = std::min(factor * needed, LARGEST_BLOCK);
    return static_cast<std::uint8_t*>(std::realloc(block, static_cast<std::size_t>(size)));
}

// realloc to exactly `size`, only ever to grow; null with `block` untouched.
std::uint8_t* GROW_EXACTLY(std::uint8_t* block, std::int64_t size) {
    return static_cast<std::uint8_t*>(std::realloc(block, static_cast<std::size_t>(size)));
}

}  // namespace

bool SOCKET::RESERVE_SEND(std::int32_t capacity) {
    if (capacity <= outbound.allocated) return true;
    std::int64_t size = 0;
    std::uint8_t* grown = GROW(GROWABLE(send_data), capacity, 2, size);
    if (grown == nullptr) {
        size = capacity;
        grown = GROW_EXACTLY(GROWABLE(send_data), size);
    }
    if (grown == nullptr) return false;
    send_data = grown;
    outbound.allocated = static_cast<std::int32_t>(std::min(size, LARGEST));
    BLOCK_MADE();
    return true;
}

// The pending bytes move to the front only when the space of what was sent is
// at least as large as they are, so that moving costs no more than sending
// did and the capacity stays below twice the most ever pending (plus one put).
bool SOCKET::MAKE_SEND_ROOM(std::int32_t len) {
    // A block given back (idle-blocks.cpp) is made again first.
    if (outbound.allocated == 0 && !RESERVE_SEND(send_capacity)) return false;
    const std::int32_t start = send_start.load();
    const std::int32_t pending = send_end.load() - start;
    if (send_capacity - send_end.load() >= len) return true;
    if (start > 0 && start >= pending) {
        std::memmove(send_data, send_data + start, static_cast<std::size_t>(pending));
        send_end.store(pending);
        send_start.store(0);
        if (send_capacity - pending >= len) return true;
    }
    const std::int64_t needed = static_cast<std::int64_t>(send_end.load()) + len;
    if (needed > SEAM::SEND_INDEX_TOP()) return false;
    if (!RESERVE_SEND(static_cast<std::int32_t>(needed))) return false;
    send_capacity = static_cast<std::int32_t>(needed);
    return true;
}

// recv_data must hold `capacity` bytes, keeping the unread ones in place by
// index. Once the capacity passes half the allocation the block grows to
// three times the capacity, so blocks grow by half at least each time and at
// least half of every block is free for pointer shifts: reading a whole
// backlog back never needs a copy. Otherwise, or when that growth is refused,
// the unread bytes slide to the block's front when the space behind recv_data
// is too short, and the block grows to exactly the capacity only when even
// the whole of it is too short. A block is never shrunk, so the unread bytes
// are never cut; on failure nothing has been touched.
bool SOCKET::RESERVE_RECEIVE(std::int32_t capacity) {
    const std::int64_t start = recv_start.load();
    const std::int64_t unread = recv_end.load() - start;
    const std::int64_t shift = recv_data - inbound.block;
    if (2 * static_cast<std::int64_t>(capacity) > inbound.allocated) {
        // realloc keeps the offset and, for large blocks, moves pages instead
        // of copying them while a reader waits for recv_mutex. Three times the
        // capacity is more than the old block, which held shift + the old
        // capacity, so the unread bytes come along.
        std::int64_t size = 0;
        std::uint8_t* block = GROW(GROWABLE(inbound.block), capacity, 3, size);
        if (block == nullptr && capacity > inbound.allocated) {
            size = capacity;
            block = GROW_EXACTLY(GROWABLE(inbound.block), size);
        }
        if (block != nullptr) {
            inbound.block = block;
            recv_data = block + shift;
            inbound.allocated = size;
            BLOCK_MADE();
        } else if (capacity > inbound.allocated) {
            return false;
        }
    }
    // Summed in int64: a 32-bit ptrdiff_t plus the capacity could overflow.
    if (static_cast<std::int64_t>(recv_data - inbound.block) + capacity > inbound.allocated) {
        std::memmove(inbound.block + start, recv_data + start, static_cast<std::size_t>(unread));
        recv_data = inbound.block;
    }
    return true;
}

// Moves the unread bytes to index 0, usually by shifting recv_data. A copy
// comes only once the shifts have used up the free half of the block, so
// between two copies at least the capacity has been read, and a copy moves no
// more than that.
void SOCKET::COMPACT_RECEIVE() {
    const std::int32_t start = recv_start.load();
    const std::int32_t unread = recv_end.load() - start;
    recv_data += start;
    if (static_cast<std::int64_t>(recv_data - inbound.block) + recv_capacity > inbound.allocated) {
        std::memmove(inbound.block, recv_data, static_cast<std::size_t>(unread));
        recv_data = inbound.block;
    }
    recv_end.store(unread);
    recv_start.store(0);
}

}  // namespace TESK
