// Workers with nothing to do wait here instead of waking every millisecond to
// find out: the receive worker until a connection is stored, the send worker
// until a connection has bytes pending or a hold is asked for. Whoever makes
// such work calls WAKE_WORKERS after making it, holding no buffer mutex (the
// predicates take send_mutex under the workers' wait mutex).
#include <chrono>

#include "tesknet/engine/engine-core.h"
#include "tesknet/socket.h"
#include "tesknet/socket/test-seam.h"

namespace TESK {
namespace {

// The wait's own bound: a handle stored into `handle` by a caller that does
// not call WAKE_WORKERS is still seen within this long.
std::chrono::milliseconds IDLE_RECHECK() {
    constexpr std::chrono::seconds RECHECK{30};
#if defined(TESKNET_TEST_SEAMS)
    if (SEAM::no_idle_recheck.load()) return std::chrono::hours(24);
#endif
    return RECHECK;
}

}  // namespace

// Without memory for the wait point, a look once a millisecond instead.
template <typename READY>
bool SOCKET::IDLE_WAIT(const READY& ready, std::chrono::milliseconds bound) {
    SOCKET_PARTS::WORKERS_WAIT* wait = wake_ups.workers_wait.MAKE();
    if (wait == nullptr) {
        if (ready()) return false;
        PLATFORM::SLEEP_ONE_MS();
        return true;
    }
    std::unique_lock<std::mutex> lock(wait->mutex);
    if (ready()) return false;
    wait->work_arrived.wait_for(lock, bound, ready);
    return true;
}

void SOCKET::WAKE_WORKERS() {
    if (engine_place.slot != nullptr) {
        engine_place.core->NOTIFY(engine_place.slot);
        return;
    }
    wake_ups.wakes.fetch_add(1);
    SOCKET_PARTS::WORKERS_WAIT* wait = wake_ups.workers_wait.GET();
    if (wait == nullptr) return;  // no worker waited yet: it sees the change first
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->work_arrived.notify_all();
}

// A wake-up counted since `seen` (a put, SET_DESTINATION, a hold request, an
// opening, the stop) ends the wait; so does CHANGE_WAIT, which bounds what
// a change nobody announces (memory for the copy) can cost.
void SOCKET::WAIT_FOR_CHANGE(std::uint32_t seen) {
    constexpr std::chrono::milliseconds CHANGE_WAIT{10};
    IDLE_WAIT([&] { return wake_ups.wakes.load() != seen || stopping.load() != 0; }, CHANGE_WAIT);
}

bool SOCKET::WAIT_FOR_CONNECTION() {
    const auto ready = [this] { return stopping.load() != 0 || handle.load() != -1; };
    return IDLE_WAIT(ready, IDLE_RECHECK());
}

bool SOCKET::WAIT_FOR_SEND_WORK() {
    const auto ready = [this] {
        return stopping.load() != 0 || hold_state.load() == -1 ||
               (handle.load() != -1 && SEND_PENDING());
    };
    return IDLE_WAIT(ready, IDLE_RECHECK());
}

}  // namespace TESK
