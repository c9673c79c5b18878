// A gate that releases many threads at once, so that a measurement times
// their work and not their creation.
#pragma once

#include <condition_variable>
#include <mutex>

#include "bench/sections.h"

namespace BENCH {

// Threads that start together: each waits at the gate until the measuring
// thread opens it, once all are there, so that creating them is not timed.
class START_GATE {
  public:
    explicit START_GATE(int parties) : missing(parties) {}
    void ARRIVE_AND_WAIT() {
        std::unique_lock<std::mutex> lock(mutex);
        if (--missing == 0) changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    // Returns once every party has arrived, having opened the gate; the time
    // taken just before opening it.
    double OPEN_WHEN_ALL_ARRIVED() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return missing == 0; });
        const double start = NOW();
        open = true;
        changed.notify_all();
        return start;
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    int missing;
    bool open = false;
};

}  // namespace BENCH
