// The bounds a server sets (receive and send backlog), the send queue's size
// and the wait for it to drain, closing at once and the per-object linger.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/loopback.h"
#include "support/plain_sockets.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

using TESK_TEST::CONNECTED_PAIR;
using TESK_TEST::SECONDS_SINCE;
using TESK_TEST::WAIT_UNTIL;

std::int32_t QUEUE(TESK::SOCKET& object, std::int32_t bytes) {
    const std::string text(static_cast<std::size_t>(bytes), 'q');
    return object.PUT_RAW(text.data(), bytes);
}

// A reader that has stopped: the object buffers no more than its bound (and
// one receive's worth), the peer's sends wait, and once the reader resumes
// every byte arrives in order.
TEST(ReceiveBound, AStalledReaderHoldsNoMoreThanTheBound) {
    constexpr std::int32_t BOUND = 64 * 1024;
    constexpr std::size_t SENT = 4 * 1024 * 1024;
    const std::int32_t margin = TESK::SOCKET::RECEIVE_STEP_BYTES;
    CONNECTED_PAIR pair;
    pair.object.SET_RECEIVE_BOUND(BOUND);
    EXPECT_EQ(pair.object.RECEIVE_BOUND(), BOUND);
    const std::string pattern = TESK_TEST::PATTERN(SENT, 21);
    std::thread peer([&] { TESK_TEST::SEND_ALL(pair.peer, pattern); });
    ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.AVAILABLE() >= BOUND; }));
    std::int32_t most = 0;
    const auto start = std::chrono::steady_clock::now();
    while (SECONDS_SINCE(start) < 0.3) {
        most = std::max(most, pair.object.AVAILABLE());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LE(most, BOUND + margin);
    std::string received;
    std::string piece(64 * 1024, '\0');
    while (received.size() < SENT) {
        const std::int32_t got = pair.object.GET_SOME(piece.data(), 64 * 1024, 20.0);
        if (got <= 0) break;
        received.append(piece.data(), static_cast<std::size_t>(got));
    }
    peer.join();
    EXPECT_TRUE(received == pattern) << received.size() << " of " << SENT << " bytes";
}

TEST(ReceiveBound, DefaultsFollowTheMode) {
    TESK::SOCKET object;
    object.SET_PACED(-1);
    EXPECT_EQ(object.RECEIVE_BOUND(), 0);
    object.SET_PACED(0);
    EXPECT_EQ(object.RECEIVE_BOUND(), TESK::SOCKET::RECEIVE_BACKLOG_BYTES);
    object.SET_RECEIVE_BOUND(0);
    EXPECT_EQ(object.RECEIVE_BOUND(), 0);
    object.SET_RECEIVE_BOUND(-5);
    EXPECT_EQ(object.RECEIVE_BOUND(), TESK::SOCKET::RECEIVE_BACKLOG_BYTES);
}

// With the sender held nothing drains: every put past the bound queues
// nothing and fails, whatever its kind; what fits is sent once released.
TEST(SendBound, APutPastTheBoundQueuesNothing) {
    CONNECTED_PAIR pair;
    pair.object.SET_SEND_BOUND(1000);
    pair.object.SET_HOLD(-1);
    EXPECT_EQ(QUEUE(pair.object, 600), 600);
    EXPECT_EQ(pair.object.SEND_QUEUED(), 600);
    const std::string big(500, 'b');
    std::int32_t elems = 500;
    EXPECT_EQ(QUEUE(pair.object, 401), 0);
    EXPECT_EQ(pair.object.PUT(reinterpret_cast<const std::uint8_t*>(big.data()), elems, 0), 0);
    EXPECT_EQ(pair.object.PUT_TEXT(big), 0);
    EXPECT_EQ(pair.object.PUT_LINE(std::string(399, 'l')), 0);
    EXPECT_EQ(pair.object.SEND_QUEUED(), 600);
    EXPECT_EQ(pair.object.PUT_LINE(std::string(398, 'l')), -1);
    EXPECT_EQ(pair.object.SEND_QUEUED(), 1000);
    pair.object.SET_HOLD(0);
    EXPECT_EQ(TESK_TEST::RECEIVE_EXACTLY(pair.peer, 1000),
              std::string(600, 'q') + std::string(398, 'l') + "\r\n");
}

TEST(SendQueue, WaitSentEndsWhenTheQueueDrains) {
    CONNECTED_PAIR pair;
    // More than the system's buffers take while the peer does not read.
    constexpr std::int32_t BYTES = 32 << 20;
    ASSERT_EQ(QUEUE(pair.object, BYTES), BYTES);
    EXPECT_EQ(pair.object.WAIT_SENT(0, 0.05), 0);
    EXPECT_GT(pair.object.SEND_QUEUED(), 0);
    std::thread reader([&] { TESK_TEST::RECEIVE_EXACTLY(pair.peer, BYTES, 30.0); });
    EXPECT_EQ(pair.object.WAIT_SENT(0, 30.0), -1);
    EXPECT_EQ(pair.object.SEND_QUEUED(), 0);
    reader.join();
    // Nothing can drain a held sender's queue, nor a closed object's.
    pair.object.SET_HOLD(-1);
    ASSERT_EQ(QUEUE(pair.object, 10), 10);
    EXPECT_EQ(pair.object.WAIT_SENT(0, 0.0), 0);
    pair.object.CLOSE();
    pair.object.SET_HOLD(0);
    EXPECT_EQ(pair.object.WAIT_SENT(0, 0.0), 0);
    EXPECT_EQ(pair.object.WAIT_SENT(10, 0.0), -1);
}

// 64 MiB queued to a peer that does not read: CLOSE_NOW drops it all and
// returns at once, and the peer sees the connection reset, not its end.
TEST(CloseNow, ReturnsAtOnceWithMuchQueuedToAStalledPeer) {
    CONNECTED_PAIR pair;
    TESK_TEST::SHRINK_KERNEL_BUFFERS(pair);
    ASSERT_EQ(pair.object.PUT_TEXT(std::string(64 << 20, 'x')), -1);
    ASSERT_TRUE(WAIT_UNTIL([&] { return TESK_TEST::UNREAD_BYTES(pair.peer) > 0; }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pair.object.CLOSE_NOW(), 0);
    const double seconds = SECONDS_SINCE(start);
    EXPECT_LT(seconds, 0.5);  // milliseconds when the machine is not loaded
    EXPECT_EQ(pair.object.IS_CLOSED(), -1);
    EXPECT_EQ(pair.object.SEND_QUEUED(), 0);
    EXPECT_LT(TESK_TEST::RECEIVE_UNTIL_CLOSED(pair.peer).size(), std::size_t{64 << 20});
    EXPECT_NE(pair.object.ERROR_DETAIL().find("closed by CLOSE"), std::string::npos);
}

// CLOSE gives up draining after the object's own linger.
TEST(Linger, CloseGivesUpAfterTheObjectsLinger) {
    CONNECTED_PAIR pair;
    TESK_TEST::SHRINK_KERNEL_BUFFERS(pair);
    EXPECT_EQ(pair.object.LINGER(), TESK::SOCKET::CLOSE_LINGER_SECONDS);
    pair.object.SET_LINGER(0.2);
    ASSERT_EQ(pair.object.PUT_TEXT(std::string(4 << 20, 'x')), -1);
    ASSERT_TRUE(WAIT_UNTIL([&] { return TESK_TEST::UNREAD_BYTES(pair.peer) > 0; }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pair.object.CLOSE(), 0);
    const double seconds = SECONDS_SINCE(start);
    EXPECT_GE(seconds, 0.2 * 0.9);
    EXPECT_LT(seconds, TESK::SOCKET::CLOSE_LINGER_SECONDS);
    pair.object.SET_LINGER(-1.0);
    EXPECT_EQ(pair.object.LINGER(), 0.0);
}

}  // namespace
