/*
 * Polls a byte count fed by the reading thread and the connection's buffer, and closes the
 * connection from the watching thread once that count has stood still for the bound.
 */
#include "silence-watch.h"

#include <thread>

namespace HTTP_FETCH {

void WATCH_FOR_SILENCE(std::stop_token stop, TESK::SOCKET& connection,
                       const std::atomic<std::uint64_t>& taken, std::chrono::milliseconds bound,
                       std::chrono::milliseconds step) {
    const auto received = [&] {
        return taken.load() + static_cast<std::uint64_t>(connection.AVAILABLE());
    };
    std::uint64_t last = received();
    auto last_arrival = std::chrono::steady_clock::now();
    // A stop request does not interrupt the sleep, so joining can take about one step.
    while (!stop.stop_requested()) {
        std::this_thread::sleep_for(step);
        const std::uint64_t now_received = received();
        const auto now = std::chrono::steady_clock::now();
        if (now_received != last) {
            last = now_received;
            last_arrival = now;
        } else if (now - last_arrival >= bound) {
            connection.CLOSE();
            return;
        }
    }
}

}  // namespace HTTP_FETCH
