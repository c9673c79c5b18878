// Holding the send worker: the hand-shake between SET_HOLD and the worker.
#include "tesknet/socket.h"

namespace TESK {

void SOCKET::SET_HOLD(std::int32_t hold) {
    if (hold == -1) {
        std::unique_lock<std::mutex> hold_lock(hold_mutex);
        // A second request while the worker is held would wait for an
        // acknowledgement that never comes.
        if (hold_state.load() == -1) return;
        hold_state.store(-1);
        WAKE_WORKERS();  // an idle sender honours the hold at once
        hold_ack.wait(hold_lock, [this] { return sender_parked.load(); });
        hold_lock.unlock();
        // The worker holds park_mutex until it waits for the release, so this
        // returns only once a release is sure to find it waiting.
        std::lock_guard<std::mutex> park_lock(park_mutex);
    } else if (hold == 0) {
        // Under park_mutex, so that the worker cannot miss the release between
        // testing hold_state and starting to wait.
        std::lock_guard<std::mutex> park_lock(park_mutex);
        hold_state.store(0);
        release_cond.notify_one();
    }
}

void SOCKET::PARK_SENDER() {
    {
        std::lock_guard<std::mutex> hold_lock(hold_mutex);
        sender_parked.store(true);
    }
    std::unique_lock<std::mutex> park_lock(park_mutex);
    hold_ack.notify_one();
    // Only a release lets the worker run on, never a spurious wake-up.
    release_cond.wait(park_lock, [this] { return hold_state.load() != -1; });
    sender_parked.store(false);
}

}  // namespace TESK
