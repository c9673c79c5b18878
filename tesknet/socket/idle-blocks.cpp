// An engine object's memory while it is idle: its receive and send blocks
// (and the send cycle's copy, and the datagram chunk) are given back once
// nothing is unread and nothing is pending, and made again when bytes
// arrive or are put. An object with workers keeps its blocks for its life.
//
// A block given back is NO_BLOCK with an allocation of 0 bytes; the capacity
// fields keep their values, and the indices are 0, so that the invariant of
// the receive buffer (socket.h) holds again once the block is made: every
// store first makes room (PREPARE_RECEIVE, UNPACED_ROOM, MAKE_SEND_ROOM),
// and each of those makes a block of at least the capacity first. Readers
// find nothing unread, so they never touch NO_BLOCK's byte.
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "tesknet/engine/engine-core.h"
#include "tesknet/socket.h"

namespace TESK {
namespace {

std::uint8_t no_block_byte = 0;

}  // namespace

std::uint8_t* SOCKET::NO_BLOCK() {
    return &no_block_byte;
}

void SOCKET::FREE_BLOCK(std::uint8_t* block) {
    if (block != NO_BLOCK()) std::free(block);
}

std::uint8_t* SOCKET::GROWABLE(std::uint8_t* block) {
    return block == NO_BLOCK() ? nullptr : block;
}

void SOCKET::BLOCK_MADE() {
    if (engine_place.slot != nullptr) engine_place.core->NOTIFY(engine_place.slot);
}

bool SOCKET::MAKE_RECEIVE_BLOCK() {
    if (inbound.allocated != 0) return true;
    auto* block = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(recv_capacity)));
    if (block == nullptr) return false;
    inbound.block = block;
    recv_data = block;
    inbound.allocated = recv_capacity;
    BLOCK_MADE();
    return true;
}

// The turns are only tried: whoever holds one is moving bytes, and the
// engine comes back at its next tick. Under both turns and both buffer
// mutexes no store, put, send or read is under way.
SOCKET::GIVE_BACK SOCKET::GIVE_BACK_BLOCKS() {
    std::unique_lock<std::mutex> sending(outbound.turn, std::try_to_lock);
    if (!sending.owns_lock()) return GIVE_BACK::TURN_TAKEN;
    std::unique_lock<std::mutex> receiving(inbound.turn, std::try_to_lock);
    if (!receiving.owns_lock()) return GIVE_BACK::TURN_TAKEN;
    SCOPED_LOCK receive_lock(recv_mutex);
    SCOPED_LOCK send_lock(send_mutex);
    bool in_use = false;
    if (recv_start.load() == recv_end.load() && !recv_datagrams.HOLDS_ENTRIES()) {
        engine_place.give_back_wanted.store(false);
        recv_end.store(0);
        recv_start.store(0);
        FREE_BLOCK(inbound.block);
        inbound.block = NO_BLOCK();
        recv_data = NO_BLOCK();
        inbound.allocated = 0;
        std::free(inbound.datagram_chunk);
        inbound.datagram_chunk = nullptr;
    } else {
        // The reader that takes the last of them says so (ROOM_MADE).
        engine_place.give_back_wanted.store(true);
        in_use = true;
    }
    if (send_start.load() == send_end.load() && !send_segments.HOLDS_DATAGRAMS() &&
        (tls_layer.flags.load() & TLS_RECORDS) == 0) {
        send_end.store(0);
        send_start.store(0);
        FREE_BLOCK(send_data);
        send_data = NO_BLOCK();
        outbound.allocated = 0;
        std::free(outbound.copy);
        outbound.copy = nullptr;
        outbound.copy_allocated = 0;
    } else {
        in_use = true;  // the engine sends them, and looks again after
    }
    return in_use ? GIVE_BACK::IN_USE : GIVE_BACK::NONE_HELD;
}

void SOCKET::READ_TO_THE_END() {
    if (engine_place.give_back_wanted.load() && AVAILABLE() == 0 &&
        engine_place.give_back_wanted.exchange(false)) {
        engine_place.core->NOTIFY(engine_place.slot);
    }
}

}  // namespace TESK
