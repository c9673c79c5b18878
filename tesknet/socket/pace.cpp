// The choice of pace, and the one pause of every waiting loop: a wait for
// news, in both modes, until the caller's deadline.
#include <chrono>
#include <cmath>

#include "tesknet/socket.h"
#include "tesknet/transfer/rate-window.h"

namespace TESK {

void SOCKET::SET_PACED(std::int32_t new_paced) {
    if (new_paced != 0) new_paced = -1;  // any non-zero, true (1) included, is true
    // An engine's object makes its blocks as bytes come (idle-blocks.cpp).
    if (new_paced == 0 && engine_place.slot == nullptr) {
        // A put makes room for all its bytes before it sends any itself; with
        // the block ready, that needs no allocation (and none of the memory-
        // map locks one takes) for puts up to its size. Address space only:
        // nothing becomes resident until bytes are queued. Refused, the
        // puts grow the block as they need.
        SCOPED_LOCK lock(send_mutex);
        RESERVE_SEND(UNPACED_SEND_BLOCK_BYTES);
    }
    paced.store(new_paced);
}

std::int32_t SOCKET::IS_PACED() {
    return paced.load() != 0 ? -1 : 0;
}

std::uint32_t SOCKET::NEWS() {
    return wake_ups.news.load();
}

// The count moves before the waiter count is read, and a waiter counts
// itself before it tests the count under the news wait's mutex (all sequentially
// consistent): either the announcer sees the waiter and notifies under the
// mutex, or the waiter sees the new count. A notification costs nothing while
// nobody waits.
void SOCKET::ANNOUNCE_NEWS() {
    wake_ups.news.fetch_add(1);
    if (wake_ups.news_waiters.load() == 0) return;
    SOCKET_PARTS::WAIT_POINT* wait = wake_ups.news_wait.GET();
    if (wait == nullptr) return;  // the waiter counted had no memory for it: it polls
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->arrived.notify_all();
}

double SOCKET::WAIT_BOUND(double left) {
    if (recv_limit.load() <= 0 || AVAILABLE() == 0) return left;
    SCOPED_LOCK lock(recv_mutex);
    return std::fmin(left, TRANSFER::UNTIL_DRAIN(recv_window_time, PLATFORM::NOW_SECONDS()));
}

// The wait is measured on the real clock: `seconds` comes from the caller's
// deadline on NOW_SECONDS, and WAIT_RECHECK_SECONDS bounds one wait, so a
// clock a test put in place is read again at least that often.
void SOCKET::AWAIT_NEWS(std::uint32_t& seen, double seconds) {
    if (!(seconds > 0)) {
        seen = wake_ups.news.load();
        return;
    }
    const double bound = std::fmin(seconds, WAIT_RECHECK_SECONDS);
    const auto wait =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(bound));
    SOCKET_PARTS::WAIT_POINT* point = wake_ups.news_wait.MAKE();
    if (point == nullptr) {
        // No memory for the wait point: a look once a millisecond instead.
        if (wake_ups.news.load() == seen) PLATFORM::SLEEP_ONE_MS();
        seen = wake_ups.news.load();
        return;
    }
    wake_ups.news_waiters.fetch_add(1);
    {
        std::unique_lock<std::mutex> lock(point->mutex);
        point->arrived.wait_for(lock, wait, [&] { return wake_ups.news.load() != seen; });
    }
    wake_ups.news_waiters.fetch_sub(1);
    seen = wake_ups.news.load();
}

}  // namespace TESK
