// Private state of a SOCKET that no call shows, read by tests that must wait
// for a step inside the object (or set by one that must stand in for a
// moment's timing).
#pragma once

#include <cstdint>
#include <mutex>

#include "tesknet/socket.h"

namespace TESK {

struct TEST_VIEW {
    // Kind 1: the "port unreachable" code held for the next send, 0 for none.
    static std::int32_t REFUSAL_HELD(const SOCKET& object) {
        return object.outbound.refusal_held.load();
    }
    // Under recv_mutex, for a test that stores bytes in the receive buffer
    // itself: the receive block an engine's object gave back is made again
    // (a store of the object's own makes it first the same way).
    static void READY_RECEIVE_BLOCK(SOCKET& object) { object.MAKE_RECEIVE_BLOCK(); }
    // The buffer blocks the object holds now: the receive and send blocks,
    // the send cycle's copy and the datagram chunk. Waits for the turns.
    static std::int32_t BLOCKS(SOCKET& object) {
        std::lock_guard<std::mutex> sending(object.outbound.turn);
        std::lock_guard<std::mutex> receiving(object.inbound.turn);
        SCOPED_LOCK receive_lock(object.recv_mutex);
        SCOPED_LOCK send_lock(object.send_mutex);
        return (object.inbound.allocated != 0 ? 1 : 0) + (object.outbound.allocated != 0 ? 1 : 0) +
               (object.outbound.copy != nullptr ? 1 : 0) +
               (object.inbound.datagram_chunk != nullptr ? 1 : 0);
    }
    // The parts an object makes at their first use that it has made so far:
    // the wait points, the listener's users, the failure detail.
    static std::int32_t PARTS_MADE(const SOCKET& object) {
        return (object.wake_ups.news_wait.GET() != nullptr ? 1 : 0) +
               (object.wake_ups.workers_wait.GET() != nullptr ? 1 : 0) +
               (object.channel.leave_wait.GET() != nullptr ? 1 : 0) +
               (object.channel.listener_users.GET() != nullptr ? 1 : 0) +
               (object.channel.detail.GET() != nullptr ? 1 : 0);
    }
    // Unpaced: makes the last send that moved bytes look as if it were just
    // now, however long ago it was.
    static void SENT_JUST_NOW(SOCKET& object) { object.outbound.last_sent_at.store(1e300); }
};

}  // namespace TESK
