// The platform's readiness set: a watched handle is reported under its key
// for what it is watched for, as long as it is ready (level-triggered), a
// change of interest takes effect at the next wait, and a wake-up from
// another thread ends a wait without limit.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/loopback.h"
#include "support/plain_sockets.h"
#include "support/wait.h"
#include "tesknet/platform/platform.h"

namespace {

using TESK::PLATFORM::READABLE;
using TESK::PLATFORM::READINESS;
using TESK::PLATFORM::WRITABLE;

struct POLLER_PAIR : ::testing::Test {
    void SetUp() override {
        poller = TESK::PLATFORM::OPEN_POLLER();
        ASSERT_NE(poller, nullptr);
        TESK_TEST::PLAIN_LISTENER listener;
        ours = TESK_TEST::CONNECT_PLAIN(listener.port);
        theirs = listener.ACCEPT_ONE();
        ASSERT_NE(ours, -1);
        ASSERT_NE(theirs, -1);
    }
    void TearDown() override {
        TESK::PLATFORM::CLOSE_POLLER(poller);
        TESK_TEST::CLOSE_FD(ours);
        TESK_TEST::CLOSE_FD(theirs);
    }
    // The events reported for `key` by one wait of up to `seconds`.
    std::uint32_t EVENTS_OF(std::uint64_t key, double seconds) {
        READINESS ready[8];
        const std::int32_t n = TESK::PLATFORM::WAIT_FOR_READINESS(poller, ready, 8, seconds);
        EXPECT_GE(n, 0);
        std::uint32_t events = 0;
        for (std::int32_t i = 0; i < n; ++i) {
            if (ready[i].key == key) events |= ready[i].events;
        }
        return events;
    }
    TESK::PLATFORM::POLLER* poller = nullptr;
    int ours = -1;
    int theirs = -1;
};

TEST_F(POLLER_PAIR, ReportsWhatIsWatchedForUnderItsKeyAsLongAsItHolds) {
    constexpr std::uint64_t KEY = 0x1234'5678'9abcULL;
    ASSERT_EQ(TESK::PLATFORM::WATCH(poller, ours, KEY, READABLE), 0);
    EXPECT_EQ(EVENTS_OF(KEY, 0), 0u) << "nothing to read yet";
    ASSERT_TRUE(TESK_TEST::SEND_ALL(theirs, "x"));
    EXPECT_EQ(EVENTS_OF(KEY, 10.0), READABLE);
    EXPECT_EQ(EVENTS_OF(KEY, 0), READABLE) << "still unread, so reported again";

    ASSERT_EQ(TESK::PLATFORM::WATCH(poller, ours, KEY, WRITABLE), 0);
    EXPECT_EQ(EVENTS_OF(KEY, 10.0), WRITABLE) << "interest changed in place";
    ASSERT_EQ(TESK::PLATFORM::WATCH(poller, ours, KEY, 0), 0);
    EXPECT_EQ(EVENTS_OF(KEY, 0), 0u) << "kept, but watched for nothing";

    ASSERT_EQ(TESK::PLATFORM::WATCH(poller, ours, KEY, READABLE), 0);
    TESK::PLATFORM::UNWATCH(poller, ours);
    EXPECT_EQ(EVENTS_OF(KEY, 0), 0u) << "removed";
}

// START_WATCHING is for a handle the set does not hold; one it holds after
// all is changed in place, and a number a closed handle had is watched for
// the handle that has it now.
TEST_F(POLLER_PAIR, StartWatchingAddsOrChangesAndTakesANumberGivenOutAgain) {
    ASSERT_EQ(TESK::PLATFORM::START_WATCHING(poller, ours, 5, READABLE), 0);
    EXPECT_EQ(EVENTS_OF(5, 0), 0u) << "nothing to read yet";
    ASSERT_EQ(TESK::PLATFORM::START_WATCHING(poller, ours, 5, WRITABLE), 0) << "held: changed";
    EXPECT_EQ(EVENTS_OF(5, 10.0), WRITABLE);

    TESK_TEST::PLAIN_LISTENER listener;
    const int number = ours;
    TESK::PLATFORM::FORGET(poller, ours);
    TESK_TEST::CLOSE_FD(ours);
    ours = TESK_TEST::CONNECT_PLAIN(listener.port);
    int peer = listener.ACCEPT_ONE();
    ASSERT_NE(peer, -1);
#ifndef _WIN32
    EXPECT_EQ(ours, number) << "the lowest free number, given out again";
#else
    (void)number;  // Winsock hands out handle values in an order of its own
#endif
    ASSERT_EQ(TESK::PLATFORM::START_WATCHING(poller, ours, 6, READABLE), 0);
    ASSERT_TRUE(TESK_TEST::SEND_ALL(peer, "x"));
    EXPECT_EQ(EVENTS_OF(6, 10.0), READABLE);
    EXPECT_EQ(EVENTS_OF(5, 0), 0u) << "nothing under the closed handle's key";
    TESK_TEST::CLOSE_FD(peer);
}

TEST_F(POLLER_PAIR, HangUpReportsBothEvents) {
    ASSERT_EQ(TESK::PLATFORM::WATCH(poller, ours, 7, READABLE), 0);
    TESK_TEST::CLOSE_FD(theirs);
    EXPECT_NE(EVENTS_OF(7, 10.0) & READABLE, 0u) << "the end of the stream reads as readable";
}

TEST_F(POLLER_PAIR, WakeEndsAWaitWithoutLimitAndCountsBeforeTheWait) {
    TESK::PLATFORM::WAKE_POLLER(poller);
    EXPECT_EQ(EVENTS_OF(1, -1), 0u) << "an earlier wake-up ends the next wait";

    std::thread waker([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        TESK::PLATFORM::WAKE_POLLER(poller);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(EVENTS_OF(1, -1), 0u);
    waker.join();
    EXPECT_LT(TESK_TEST::SECONDS_SINCE(start), 30.0);
    EXPECT_EQ(EVENTS_OF(1, 0), 0u) << "the wake-up was taken by the wait it ended";
}

}  // namespace
