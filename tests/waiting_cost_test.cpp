// Callers waiting for bytes that do not come cost next to nothing: they sleep
// until news or their deadline instead of polling.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/process_figures.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

// 200 threads, each waiting in GET_LINE on an idle connected object, use
// less than a tenth of a core between them over two seconds of waiting
// (polling once a millisecond, they used several cores). The budget is the
// process's own CPU time, so it holds on a loaded machine.
TEST(WaitingCost, IdleCallersInGetLineCostNextToNothing) {
#ifdef _WIN32
    // The callers wait as on POSIX, but the Winsock layer's workers wake
    // every WAIT_SLICE_MS to look for a close (docs/windows.md), which this
    // budget does not allow for.
    GTEST_SKIP() << "the Winsock layer's worker waits wake in slices";
#endif
    constexpr int COUNT = 200;
    constexpr double WINDOW_SECONDS = 2.0;
    constexpr double BUDGET_SECONDS = 0.2;
    std::deque<TESK_TEST::CONNECTED_PAIR> pairs;  // objects cannot move: a deque keeps them put
    for (int i = 0; i < COUNT; ++i) pairs.emplace_back();
    std::atomic<int> waiting{0};
    std::vector<std::string> lines(COUNT, "untouched");
    std::vector<std::thread> readers;
    for (int i = 0; i < COUNT; ++i) {
        readers.emplace_back([&, i] {
            waiting.fetch_add(1);
            lines[static_cast<std::size_t>(i)] =
                pairs[static_cast<std::size_t>(i)].object.GET_LINE();
        });
    }
    ASSERT_TRUE(TESK_TEST::WAIT_UNTIL([&] { return waiting.load() == COUNT; }));
    const double before = TESK_TEST::PROCESS_CPU_SECONDS();
    const auto start = std::chrono::steady_clock::now();
    while (TESK_TEST::SECONDS_SINCE(start) < WINDOW_SECONDS) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double used = TESK_TEST::PROCESS_CPU_SECONDS() - before;
    for (auto& pair : pairs) pair.object.CLOSE();
    for (auto& reader : readers) reader.join();
    RecordProperty("cpu_seconds", std::to_string(used));
    EXPECT_LT(used, BUDGET_SECONDS) << "CPU seconds used by " << COUNT << " waiting callers";
    for (const std::string& line : lines) EXPECT_EQ(line, "");
}

}  // namespace
