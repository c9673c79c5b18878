// http_fetch's watchdog: it sees every arrival, however soon the reader takes
// it, so a server that trickles is never taken for silent, and one that
// stops sending is cut off once the bound has passed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "http_fetch/silence-watch.h"
#include "support/loopback.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

TEST(HttpFetchSilence, TricklingServerIsNotCutOffAndASilentOneIs) {
    constexpr std::chrono::milliseconds BOUND{1000};
    // Far apart next to how long the receive indices show an arrival, so
    // that a watch of the indices would miss nearly all of them.
    constexpr std::chrono::milliseconds STEP{20};
    constexpr std::chrono::milliseconds TRICKLE{100};
    TESK_TEST::CONNECTED_PAIR pair;
    std::atomic<std::uint64_t> taken{0};
    std::jthread watch(HTTP_FETCH::WATCH_FOR_SILENCE, std::ref(pair.object), std::cref(taken),
                       BOUND, STEP);
    const auto start = std::chrono::steady_clock::now();
    // The server's own pace: a byte every TRICKLE, for longer than the
    // bound; the reader takes each as soon as it is there.
    while (std::chrono::steady_clock::now() - start < 2 * BOUND) {
        ASSERT_TRUE(TESK_TEST::SEND_ALL(pair.peer, "x"));
        ASSERT_TRUE(TESK_TEST::WAIT_UNTIL([&] { return pair.object.AVAILABLE() == 1; }))
            << "cut off after " << TESK_TEST::SECONDS_SINCE(start) << " s";
        char byte = 0;
        ASSERT_EQ(pair.object.GET_RAW(&byte, 1, 0), 1);
        taken.fetch_add(1);
        std::this_thread::sleep_for(TRICKLE);
    }
    EXPECT_EQ(pair.object.IS_CLOSED(), 0);
    EXPECT_TRUE(TESK_TEST::WAIT_UNTIL([&] { return pair.object.IS_CLOSED() == -1; }));
}

}  // namespace
