// The real length of a worker cycle's sleep, the bench's clock, and warming up.
#include <cstdint>
#include <iostream>
#include <thread>

#include "bench/sections.h"
#include "tesknet/platform/platform.h"

namespace BENCH {

double MEASURE_CYCLE_MS(int cycles) {
    double mean_ms = 0.0;
    std::thread sleeper([&] {
        TESK::PLATFORM::USE_PRECISE_SLEEPS();
        std::int64_t tick = 0;
        TESK::PLATFORM::SLEEP_UNTIL_NEXT_TICK(tick);  // starts on a tick, as a worker does
        const double start = NOW();
        for (int i = 0; i < cycles; ++i) TESK::PLATFORM::SLEEP_UNTIL_NEXT_TICK(tick);
        mean_ms = (NOW() - start) * 1000.0 / cycles;
    });
    sleeper.join();
    return mean_ms;
}

double NOW() {
    return TESK::PLATFORM::NOW_SECONDS();
}

void WARM_UP() {
    const double until = NOW() + 0.02;
    while (NOW() < until) {
    }
}

void PROGRESS(const std::string& line) {
    std::cerr << "tesknet_bench: " << line << std::endl;
}

}  // namespace BENCH
