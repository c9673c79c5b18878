// Holding the send worker: the hand-shake between SET_HOLD and the worker.
//
// Every hold request opens a new park generation; the worker acknowledges a
// generation only from inside its park, under park_mutex, right before it
// waits for the release. A request waits for the acknowledgement of its own
// generation, so it can never be satisfied by a park that is already ending.
// Every release counts a release generation, and a parked worker leaves its
// park once that count moved, whatever hold_state reads by then: a released
// worker runs on with its cycle and sends what is queued, and a hold asked
// for before it woke is acknowledged at the top of its next cycle.
// Lock order: hold_mutex before park_mutex before the workers' wait mutex.
#include "tesknet/socket.h"

namespace TESK {

void SOCKET::SET_HOLD(std::int32_t hold) {
    if (hold == -1) {
        std::lock_guard<std::mutex> hold_lock(hold_mutex);
        std::unique_lock<std::mutex> park_lock(park_mutex);
        // A second request while the worker is held would wait for an
        // acknowledgement that never comes.
        if (hold_state.load() == -1) return;
        hold_state.store(-1);
        const std::uint32_t asked = ++outbound.park_generation;
        // A worker still parked from the previous hold acknowledges at once;
        // an idle one honours the hold at once.
        release_cond.notify_one();
        WAKE_WORKERS();
        // The worker acknowledges and starts waiting for the release in one
        // step under park_mutex, so this returns with the worker waiting.
        hold_ack.wait(park_lock, [this, asked] { return outbound.parked_generation == asked; });
        park_lock.unlock();
        ANNOUNCE_NEWS();  // a draining CLOSE gives up once the sender is held
    } else if (hold == 0) {
        // Under park_mutex, so that the worker cannot miss the release between
        // testing hold_state and starting to wait.
        {
            std::lock_guard<std::mutex> park_lock(park_mutex);
            if (hold_state.load() == -1) ++outbound.release_generation;
            hold_state.store(0);
            release_cond.notify_one();
        }
        WAKE_WORKERS();  // an engine sends what waited behind the hold
    }
}

// Without `wait` (an engine thread) the acknowledgement is all: the engine
// sends nothing for the object while it is held, and the release wakes it.
// A release since the engine's last send lets this cycle send first, as the
// released worker's does, and the next one acknowledges. Returns whether the
// cycle may send.
bool SOCKET::PARK_SENDER(bool wait) {
    std::unique_lock<std::mutex> park_lock(park_mutex);
    if (!wait && outbound.engine_released_at != outbound.release_generation) {
        outbound.engine_released_at = outbound.release_generation;
        return true;
    }
    const std::uint32_t parked_at = outbound.release_generation;
    // Only a release lets the worker run on, never a spurious wake-up.
    while (hold_state.load() == -1 && outbound.release_generation == parked_at) {
        if (outbound.parked_generation != outbound.park_generation) {
            outbound.parked_generation = outbound.park_generation;
            hold_ack.notify_one();
        }
        if (!wait) return false;
        release_cond.wait(park_lock);
    }
    return true;
}

}  // namespace TESK
