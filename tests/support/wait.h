// Waiting on conditions in tests: poll with a generous deadline, never a
// guessed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace TESK_TEST {

// Polls `condition` every millisecond until it holds or `seconds` have passed;
// returns whether it held.
inline bool WAIT_UNTIL(const std::function<bool()>& condition, double seconds = 10.0) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Seconds elapsed since `start` on the steady clock.
inline double SECONDS_SINCE(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace TESK_TEST
