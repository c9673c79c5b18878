// Accepting with and without a time-out, and the readiness test.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/loopback.h"
#include "support/plain_sockets.h"
#include "support/wait.h"
#include "tesknet/net.h"
#include "tesknet/platform/platform.h"

namespace {

using TESK_TEST::LOOPBACK;
// Put into a handle before the call under test, so that finding it afterwards shows the call
// stored nothing. It differs from -1, which ACCEPT_HANDLE writes when it fails, so the two
// outcomes stay distinguishable.
constexpr std::int32_t UNTOUCHED = 12345;

// A listener and the clients connected to it during one test.
class NetAccept : public ::testing::Test {
  protected:
    // Runs even when an ASSERT ends the test early. A handle belongs in `opened` once and must not
    // also be closed by the test, or the second close could hit a reused descriptor number.
    ~NetAccept() override {
        for (std::int32_t fd : opened) TESK::CLOSE_HANDLE(fd);
    }
    // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. The
    // caller gets the handle to look at; the fixture closes it.
    std::int32_t CONNECT_CLIENT() {
        std::int32_t client = -1;
        TESK::ADDRESS_RECORD record{};
        EXPECT_EQ(TESK::CONNECT_ADDRESS(client, record, LOOPBACK, listener.port), TESK::ERROR_NONE);
        opened.push_back(client);
        return client;
    }
    // Connects a client and waits until the listener has it queued.
    void QUEUE_CLIENT() {
        CONNECT_CLIENT();
        // A finished connect on the client's side does not prove that the listener already reports
        // it, and a test that polls just once would then miss the client.
        EXPECT_TRUE(TESK_TEST::WAIT_UNTIL([&] { return TESK::IS_READABLE(listener.fd) != 0; }));
    }
    // The system picks the client's port while connecting, so it has to be asked for afterwards.
    // The result is in host order.
    std::uint16_t LOCAL_PORT(std::int32_t fd) {
        sockaddr_in local{};
        socklen_t length = sizeof(local);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }
    TESK_TEST::PLAIN_LISTENER listener;
    std::vector<std::int32_t> opened;
};

// A clock that moves `step` seconds at every reading.
std::atomic<double> fake_now{1000.0};
std::atomic<double> fake_step{0.0};
// fetch_add returns the value before the addition, so the step is added again to return the new
// time: from 1000 with step 1 the first reading is 1001. The distance of `fake_now` from 1000
// therefore counts the readings.
double FAKE_CLOCK() {
    return fake_now.fetch_add(fake_step.load()) + fake_step.load();
}

TEST_F(NetAccept, NegativeTimeOutWithoutAClientPollsOnce) {
    fake_now = 1000.0;
    fake_step = 1.0;
    TESK::PLATFORM::REPLACE_CLOCK(&FAKE_CLOCK);
    std::int32_t handle = UNTOUCHED;
    // The start reading gives 1001 and the one after the poll 1002. A second poll would have taken
    // a third reading and left 1003.
    const std::int32_t result = TESK::ACCEPT_WAIT(handle, -0.5, nullptr, listener.fd);
    TESK::PLATFORM::REPLACE_CLOCK(nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(handle, UNTOUCHED);
    // The start reading and the one test after the only poll.
    EXPECT_DOUBLE_EQ(fake_now.load(), 1002.0);
}

TEST_F(NetAccept, ZeroTimeOutBlocksUntilAClientComes) {
    // Only this flag is read while the thread runs. `handle`, `result` and `peer` are plain
    // variables, read after join() has ordered the thread's writes before them.
    std::atomic<bool> returned{false};
    std::int32_t handle = UNTOUCHED;
    std::int32_t result = 0;
    TESK::ADDRESS_RECORD peer{};
    std::thread server([&] {
        result = TESK::ACCEPT_WAIT(handle, 0, &peer, listener.fd);
        returned = true;
    });
    // Still blocked after 0.3 s: zero means no limit, not a single poll. Up to the join the checks
    // are EXPECTs, since an ASSERT would leave the body with a joinable thread, whose destructor
    // ends the process.
    EXPECT_FALSE(TESK_TEST::WAIT_UNTIL([&] { return returned.load(); }, 0.3));
    const std::int32_t client = CONNECT_CLIENT();
    EXPECT_TRUE(TESK_TEST::WAIT_UNTIL([&] { return returned.load(); }));
    server.join();
    ASSERT_EQ(result, -1);
    ASSERT_NE(handle, UNTOUCHED);
    opened.push_back(handle);
    EXPECT_EQ(peer.family, AF_INET);
    EXPECT_EQ(peer.ipv4, LOOPBACK);
    // The record keeps the port in network order, LOCAL_PORT has already converted its own.
    EXPECT_EQ(ntohs(peer.port), LOCAL_PORT(client));
}

TEST_F(NetAccept, NegativeTimeOutTakesAWaitingClientWithoutARecord) {
    // The client must be queued first, because a negative time-out does not wait for one.
    QUEUE_CLIENT();
    std::int32_t handle = UNTOUCHED;
    EXPECT_EQ(TESK::ACCEPT_WAIT(handle, -1, nullptr, listener.fd), -1);
    ASSERT_NE(handle, UNTOUCHED);
    opened.push_back(handle);
    EXPECT_TRUE(TESK_TEST::SEND_ALL(handle, "x"));
}

TEST_F(NetAccept, PositiveTimeOutWaitsAtLeastThatLong) {
    const auto start = std::chrono::steady_clock::now();
    std::int32_t handle = UNTOUCHED;
    EXPECT_EQ(TESK::ACCEPT_WAIT(handle, 0.1, nullptr, listener.fd), 0);
    // Only the lower bound is checked; a busy machine may return later.
    EXPECT_GE(TESK_TEST::SECONDS_SINCE(start), 0.1);
    EXPECT_EQ(handle, UNTOUCHED);
}

TEST_F(NetAccept, PositiveTimeOutTakesAClientThatComesInTime) {
    std::atomic<bool> returned{false};
    std::int32_t handle = UNTOUCHED;
    std::int32_t result = 0;
    TESK::ADDRESS_RECORD peer{};
    std::thread server([&] {
        // The 30 s are a generous limit, not a delay. It does not matter whether the client
        // connects before or after this call starts, as the listener queues it.
        result = TESK::ACCEPT_WAIT(handle, 30, &peer, listener.fd);
        returned = true;
    });
    CONNECT_CLIENT();
    EXPECT_TRUE(TESK_TEST::WAIT_UNTIL([&] { return returned.load(); }));
    server.join();
    ASSERT_EQ(result, -1);
    opened.push_back(handle);
    EXPECT_EQ(peer.ipv4, LOOPBACK);
}

TEST_F(NetAccept, TimeOutIsTheDistanceOnTheClockInEitherDirection) {
    // With step 0.25 the start reading is 1000.25 and the eighth poll is followed by 1002.25,
    // which is 2 s away: nine readings in all. With -0.25 they run from 999.75 to 997.75, so a
    // clock set back still ends the wait. Quarters are exact in binary, so no rounding shifts the
    // count.
    for (double step : {0.25, -0.25}) {
        fake_now = 1000.0;
        fake_step = step;
        TESK::PLATFORM::REPLACE_CLOCK(&FAKE_CLOCK);
        std::int32_t handle = UNTOUCHED;
        const std::int32_t result = TESK::ACCEPT_WAIT(handle, 2.0, nullptr, listener.fd);
        TESK::PLATFORM::REPLACE_CLOCK(nullptr);
        EXPECT_EQ(result, 0) << step;
        EXPECT_EQ(handle, UNTOUCHED);
        // The start reading, then one reading after each poll until 2 s apart.
        EXPECT_DOUBLE_EQ(fake_now.load(), 1000.0 + 9 * step) << step;
    }
}

TEST_F(NetAccept, NoListenerFailsAtOnceWhateverTheTimeOut) {
    // With a real listener and no client, 0.0 would block for good and 30.0 would wait half a
    // minute; the bound of 1 s shows that neither wait is entered.
    for (double timeout : {0.0, -1.0, 30.0}) {
        const auto start = std::chrono::steady_clock::now();
        std::int32_t handle = UNTOUCHED;
        EXPECT_EQ(TESK::ACCEPT_WAIT(handle, timeout, nullptr, -1), 0) << timeout;
        EXPECT_EQ(handle, UNTOUCHED);
        EXPECT_LT(TESK_TEST::SECONDS_SINCE(start), 1.0);
    }
}

TEST_F(NetAccept, AcceptOnANonListeningSocketWritesMinusOne) {
    int idle = TESK_TEST::PLAIN_SOCKET();
    std::int32_t handle = UNTOUCHED;
    EXPECT_EQ(TESK::ACCEPT_HANDLE(handle, nullptr, idle), 0);
    // Unlike ACCEPT_WAIT without a listener, which leaves the handle alone, the failed direct
    // accept overwrites it. Both return 0.
    EXPECT_EQ(handle, -1);
    TESK_TEST::CLOSE_FD(idle);
}

TEST(NetReadable, FollowsTheStateOfTheHandle) {
    EXPECT_EQ(TESK::IS_READABLE(-1), 0);

    TESK_TEST::PLAIN_LISTENER listener;
    EXPECT_EQ(TESK::IS_READABLE(listener.fd), 0) << "listener without a client";
    std::int32_t client = -1;
    TESK::ADDRESS_RECORD record{};
    ASSERT_EQ(TESK::CONNECT_ADDRESS(client, record, LOOPBACK, listener.port), TESK::ERROR_NONE);
    EXPECT_TRUE(TESK_TEST::WAIT_UNTIL([&] { return TESK::IS_READABLE(listener.fd) == -1; }))
        << "listener with a waiting client";
    int peer = listener.ACCEPT_ONE();

    EXPECT_EQ(TESK::IS_READABLE(client), 0) << "connected, nothing sent";
    ASSERT_TRUE(TESK_TEST::SEND_ALL(peer, "x"));
    EXPECT_TRUE(TESK_TEST::WAIT_UNTIL([&] { return TESK::IS_READABLE(client) == -1; }))
        << "data waiting";
    char byte;
    // The byte has to be taken before the peer closes, so that the later readiness can come from
    // the end of the stream alone.
    ASSERT_EQ(::recv(client, &byte, 1, 0), 1);
    EXPECT_EQ(TESK::IS_READABLE(client), 0) << "data taken";
    TESK_TEST::CLOSE_FD(peer);
    EXPECT_TRUE(TESK_TEST::WAIT_UNTIL([&] { return TESK::IS_READABLE(client) == -1; }))
        << "end of stream waiting";

    TESK::CLOSE_HANDLE(client);
    // Nothing is opened between the close and this test, so the number cannot yet belong to
    // another descriptor.
    EXPECT_EQ(TESK::IS_READABLE(client), 0) << "closed descriptor";
}

#ifdef _WIN32
TEST(NetReadable, WorksForDescriptorsBeyondTheSelectLimit) {
    GTEST_SKIP() << "POSIX only: descriptor numbers set by dup2 under a raised resource limit "
                    "(Winsock's readiness test is WSAPoll, which takes any handle value)";
}
#else
TEST(NetReadable, WorksForDescriptorsBeyondTheSelectLimit) {
    // select cannot take descriptors at or above FD_SETSIZE (1024); a busy
    // server has them.
    constexpr int high = 4000;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Descriptor numbers stay below the limit, so using 4000 needs a limit of at least 4001.
    if (limit.rlim_max <= high) GTEST_SKIP() << "descriptor limit below " << high;
    const rlimit saved = limit;
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    TESK_TEST::PLAIN_LISTENER listener;
    // Both numbers refer to one listening socket, so a client connecting to the listener's port
    // shows up at the high one too.
    ASSERT_EQ(::dup2(listener.fd, high), high);
    EXPECT_EQ(TESK::IS_READABLE(high), 0);
    std::int32_t client = -1;
    TESK::ADDRESS_RECORD record{};
    ASSERT_EQ(TESK::CONNECT_ADDRESS(client, record, LOOPBACK, listener.port), TESK::ERROR_NONE);
    EXPECT_TRUE(TESK_TEST::WAIT_UNTIL([&] { return TESK::IS_READABLE(high) == -1; }));
    std::int32_t accepted = UNTOUCHED;
    EXPECT_EQ(TESK::ACCEPT_WAIT(accepted, 5, nullptr, high), -1);

    // The expectation above does not stop the test, so the handle may still hold the marker, which
    // is no descriptor to close.
    if (accepted != UNTOUCHED) TESK::CLOSE_HANDLE(accepted);
    TESK::CLOSE_HANDLE(client);
    ::close(high);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}
#endif

}  // namespace
