// The send and receive limiters and the measured rates. The limiter logic runs
// on a test clock on an unconnected object: PUT_RAW queues on a closed object,
// and GET_RAW reads bytes placed straight into the receive buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback.h"
#include "support/plain_sockets.h"
#include "support/test_view.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

std::atomic<double> fake_now{0.0};

double FAKE_CLOCK() {
    return fake_now.load();
}

enum class DIRECTION { SEND, RECEIVE };

class Limiter : public ::testing::TestWithParam<DIRECTION> {
  protected:
    void SetUp() override {
        fake_now.store(1000.0);
        TESK::PLATFORM::REPLACE_CLOCK(&FAKE_CLOCK);
    }
    void TearDown() override { TESK::PLATFORM::REPLACE_CLOCK(nullptr); }

    void SET_LIMIT_BYTES(double bytes_per_second) {
        if (GetParam() == DIRECTION::SEND) {
            object->SET_SEND_LIMIT(bytes_per_second / 1024.0);
        } else {
            object->SET_RECV_LIMIT(bytes_per_second / 1024.0);
        }
    }

    // Offers `len` bytes at clock time `now`: a put, or a get of that many
    // with as many as fit buffered.
    std::int32_t MOVE(double now, std::int32_t len) {
        fake_now.store(now);
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(len));
        if (GetParam() == DIRECTION::SEND) return object->PUT_RAW(bytes.data(), len);
        {
            TESK::SCOPED_LOCK lock(object->recv_mutex);
            TESK::TEST_VIEW::READY_RECEIVE_BLOCK(*object);
            object->recv_start.store(0);
            object->recv_end.store(std::min(len, object->recv_capacity));
        }
        return object->GET_RAW(bytes.data(), len, 0);
    }

    std::int32_t RATE() {
        return GetParam() == DIRECTION::SEND ? object->SEND_RATE() : object->RECV_RATE();
    }

    double RATE_TIME() {
        if (GetParam() == DIRECTION::SEND) {
            TESK::SCOPED_LOCK lock(object->send_mutex);
            return object->send_rate_time;
        }
        TESK::SCOPED_LOCK lock(object->recv_mutex);
        return object->recv_rate_time;
    }

    std::unique_ptr<TESK::SOCKET> object = std::make_unique<TESK::SOCKET>();
};

INSTANTIATE_TEST_SUITE_P(BothDirections, Limiter,
                         ::testing::Values(DIRECTION::SEND, DIRECTION::RECEIVE),
                         [](const auto& info) {
                             return info.param == DIRECTION::SEND ? "Send" : "Receive";
                         });

TEST_P(Limiter, BurstsOneSecondThenDrainsATenthPerWindow) {
    SET_LIMIT_BYTES(1000);
    EXPECT_EQ(MOVE(1000.0, 5000), 1000);
    EXPECT_EQ(MOVE(1000.05, 5000), 0);
    EXPECT_EQ(MOVE(1000.12, 5000), 100);
}

TEST_P(Limiter, DrainRoundsHalvesToEven) {
    SET_LIMIT_BYTES(1025);
    EXPECT_EQ(MOVE(1000.0, 1025), 1025);
    // 1025 - 102.5 = 922.5 drains to 922, leaving room for 103.
    EXPECT_EQ(MOVE(1000.2, 2000), 103);
}

TEST_P(Limiter, RefusedTransferEndsNoRateWindow) {
    SET_LIMIT_BYTES(1000);
    EXPECT_EQ(MOVE(1000.0, 1000), 1000);
    EXPECT_EQ(MOVE(1000.95, 1000), 100);
    // A second after the window began, but the bucket is full and no drain is due.
    EXPECT_EQ(MOVE(1001.0, 1000), 0);
    EXPECT_EQ(RATE_TIME(), 1000.0);
    EXPECT_EQ(RATE(), 0);
    EXPECT_EQ(MOVE(1001.1, 100), 100);
    EXPECT_EQ(RATE_TIME(), 1001.1);
    EXPECT_EQ(RATE(), 1000);  // 1100 bytes in 1.1 s
}

TEST_P(Limiter, RateAtSaturationIsTheLimit) {
    SET_LIMIT_BYTES(1000);
    const double step = 0.1 + 1e-6;  // a drain window, safely above 0.1 s
    for (int k = 0; k <= 10; ++k) MOVE(1000.0 + k * step, 5000);
    EXPECT_EQ(RATE(), 1900);  // the first window holds the one-second burst
    for (int k = 11; k <= 20; ++k) MOVE(1000.0 + k * step, 5000);
    EXPECT_EQ(RATE(), 1000);
}

TEST_P(Limiter, RateIsTheLastWindowsBytesPerSecond) {
    struct CASE {
        const char* name;
        double limit_bytes;
        std::vector<std::pair<double, std::int32_t>> moves;  // the last one ends the window
        std::int32_t rate;
    };
    const CASE cases[] = {
        {"three seconds without limit", 0, {{1000.0, 3000}, {1003.0, 1}}, 1000},
        {"2.5 rounds to 2", 0, {{1000.0, 5}, {1002.0, 1}}, 2},
        {"3.5 rounds to 4", 0, {{1000.0, 7}, {1002.0, 1}}, 4},
        {"negative limit is no limit", -1, {{1000.0, 3000}, {1003.0, 1}}, 1000},
        {"below the limit",
         10000,
         {{1000.0, 500}, {1000.25, 500}, {1000.5, 500}, {1000.75, 500}, {1001.0, 1}},
         2000},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        fake_now.store(1000.0);
        object = std::make_unique<TESK::SOCKET>();
        SET_LIMIT_BYTES(c.limit_bytes);
        for (const auto& [now, len] : c.moves) EXPECT_EQ(MOVE(now, len), len);
        EXPECT_EQ(RATE(), c.rate);
    }
}

TEST(ReceiveLimiter, PeekedBytesAreNotCounted) {
    fake_now.store(1000.0);
    TESK::PLATFORM::REPLACE_CLOCK(&FAKE_CLOCK);
    TESK::SOCKET object;
    object.SET_RECV_LIMIT(1000 / 1024.0);
    {
        TESK::SCOPED_LOCK lock(object.recv_mutex);
        TESK::TEST_VIEW::READY_RECEIVE_BLOCK(object);
        object.recv_end.store(1000);
    }
    std::vector<std::uint8_t> bytes(1000);
    EXPECT_EQ(object.GET_RAW(bytes.data(), 1000, -1), 1000);
    fake_now.store(1000.01);
    EXPECT_EQ(object.GET_RAW(bytes.data(), 1000, -1), 1000);  // the bucket is still empty
    fake_now.store(1002.0);
    EXPECT_EQ(object.GET_RAW(bytes.data(), 1, -1), 1);
    EXPECT_EQ(object.RECV_RATE(), 0);
    EXPECT_EQ(object.AVAILABLE(), 1000);
    TESK::PLATFORM::REPLACE_CLOCK(nullptr);
}

// A sender held at 64 KiB/s for four seconds: after the first second (the
// burst), the peer receives the limit per second and SEND_RATE agrees. The
// seconds are the object's test clock, stepped a millisecond per put: a
// drain happens only at a put, so on the real clock a putter that the machine
// runs late stretches every drain window and lowers the rate it may send.
TEST(SendRate, MatchesWhatThePeerReceives) {
    TESK_TEST::CONNECTED_PAIR pair;
    std::atomic<std::int64_t> received{0};
    std::thread reader([&] {
        std::vector<char> chunk(65536);
        while (true) {
            const auto n = ::recv(pair.peer, chunk.data(), static_cast<int>(chunk.size()), 0);
            if (n <= 0) break;
            received.fetch_add(n);
        }
    });
    fake_now.store(1000.0);
    TESK::PLATFORM::REPLACE_CLOCK(&FAKE_CLOCK);
    pair.object.SET_SEND_LIMIT(64.0);

    const std::vector<std::uint8_t> bytes(4096, 0x5A);
    std::int64_t queued = 0;
    std::int64_t step = 0;
    // Puts once a millisecond until `seconds` have passed on the test clock,
    // then waits until the peer has received everything queued.
    auto PUT_UNTIL = [&](double seconds) {
        for (; step <= std::llround(seconds * 1000); ++step) {
            fake_now.store(1000.0 + static_cast<double>(step) / 1000);
            queued += pair.object.PUT_RAW(bytes.data(), static_cast<std::int32_t>(bytes.size()));
        }
        return TESK_TEST::WAIT_UNTIL([&] { return received.load() == queued; }, 60.0);
    };
    const bool burst_received = PUT_UNTIL(1.0);
    const std::int64_t received_after_first_second = received.load();
    const bool rest_received = PUT_UNTIL(4.0);
    const double measured =
        static_cast<double>(received.load() - received_after_first_second) / 3.0;
    const std::int32_t reported = pair.object.SEND_RATE();
    TESK::PLATFORM::REPLACE_CLOCK(nullptr);
    pair.object.CLOSE();
    reader.join();

    EXPECT_TRUE(burst_received && rest_received) << received.load() << " of " << queued;
    EXPECT_NEAR(measured, 65536.0, 0.05 * 65536.0);
    EXPECT_NEAR(reported, measured, 0.05 * measured);
}

// A limit of a few bytes per second drains a tenth of a byte per window; the
// fractions add up, so that even 1 B/s moves a line at its rate. Each step is
// one drain window; after the burst of one second's worth, the rest of the
// line must go at the limit, within 1 B/s.
TEST_P(Limiter, TinyLimitsSustainTheirRate) {
    const std::int32_t LINE_BYTES = 32;
    const double step = 0.1 + 1e-6;
    for (const std::int32_t limit : {1, 2, 3, 4, 7}) {
        SCOPED_TRACE(limit);
        fake_now.store(1000.0);
        object = std::make_unique<TESK::SOCKET>();
        SET_LIMIT_BYTES(limit);
        std::int32_t rest = LINE_BYTES - MOVE(1000.0, LINE_BYTES);
        EXPECT_EQ(rest, LINE_BYTES - limit);
        int steps = 0;
        while (rest > 0 && steps < 10000) {
            ++steps;
            rest -= MOVE(1000.0 + steps * step, rest);
        }
        ASSERT_EQ(rest, 0) << "the line did not move";
        const double rate = (LINE_BYTES - limit) / (steps * step);
        EXPECT_NEAR(rate, limit, 1.0);
    }
}

}  // namespace
