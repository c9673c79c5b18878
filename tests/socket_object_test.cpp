// The SOCKET record, limits, close, hold and the openings.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "support/loopback.h"
#include "support/plain_sockets.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

using TESK_TEST::CONNECTED_PAIR;
using TESK_TEST::LOOPBACK;
using TESK_TEST::PLAIN_LISTENER;
using TESK_TEST::RECEIVE_EXACTLY;
using TESK_TEST::SECONDS_SINCE;
using TESK_TEST::WAIT_UNTIL;

// Yes/no answers here are -1 for yes and 0 for no, and -1 in a descriptor field means none is
// held. Tests below compare against these exact values.
TEST(SocketObject, NewObjectIsClosedAndEmpty) {
    TESK::SOCKET object;
    EXPECT_EQ(object.IS_CLOSED(), -1);
    EXPECT_EQ(object.AVAILABLE(), 0);
    EXPECT_EQ(object.SEND_LIMIT(), 0.0);
    EXPECT_EQ(object.RECV_LIMIT(), 0.0);
    EXPECT_EQ(object.SEND_RATE(), 0);
    EXPECT_EQ(object.RECV_RATE(), 0);
    EXPECT_EQ(object.send_capacity, 4096);
    EXPECT_EQ(object.recv_capacity, 4096);
    EXPECT_EQ(object.handle.load(), -1);
    EXPECT_EQ(object.listener.load(), -1);
}

TEST(SocketObject, LimitsRoundHalfToEvenAndClamp) {
    struct CASE {
        double kilobytes;
        std::int32_t stored;
    };
    const CASE cases[] = {
        {1.5, 1536},
        {0.0004, 0},
        {0.00244140625, 2},  // 2.5 bytes
        {0.00146484375, 2},  // 1.5 bytes
        {-1.0, -1024},
        {1e12, std::numeric_limits<std::int32_t>::max()},
        {-1e12, std::numeric_limits<std::int32_t>::min()},
        {std::nan(""), 0},
    };
    TESK::SOCKET object;
    for (const CASE& c : cases) {
        object.SET_SEND_LIMIT(c.kilobytes);
        object.SET_RECV_LIMIT(c.kilobytes);
        EXPECT_EQ(object.send_limit.load(), c.stored) << c.kilobytes;
        EXPECT_EQ(object.recv_limit.load(), c.stored) << c.kilobytes;
        // The getter reports the stored bytes, not the number passed in: 1.5 bytes reads back as 2
        // / 1024. Dividing by a power of two is exact in a double, so comparing for equality is
        // sound.
        EXPECT_EQ(object.SEND_LIMIT(), c.stored / 1024.0);
    }
}

TEST(SocketObject, CloseOfNothingReturnsZeroAtOnce) {
    TESK::SOCKET object;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(object.CLOSE(), 0);
    // A repeated CLOSE gives the same answer as the first, so callers need not track whether they
    // have closed already.
    EXPECT_EQ(object.CLOSE(), 0);
    EXPECT_LT(SECONDS_SINCE(start), 0.5);
}

// With no connection there is nowhere to drain to, so CLOSE neither waits for the queue nor
// empties it.
TEST(SocketObject, CloseWithQueuedBytesAndNoConnectionKeepsThem) {
    TESK::SOCKET object;
    ASSERT_EQ(object.PUT_RAW("queued", 6), 6);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(object.CLOSE(), 0);
    EXPECT_LT(SECONDS_SINCE(start), 0.5);
    // The unsent bytes are those between send_start and send_end, here the 6 of "queued".
    EXPECT_EQ(object.send_end.load() - object.send_start.load(), 6);

    // They go out once the object is connected.
    PLAIN_LISTENER listener;
    ASSERT_EQ(object.OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_NONE);
    int peer = listener.ACCEPT_ONE();
    EXPECT_EQ(RECEIVE_EXACTLY(peer, 6), "queued");
    TESK_TEST::CLOSE_FD(peer);
}

TEST(SocketObject, DestroyingIsPromptWhenNeverOpenedOrPeerSilent) {
    auto start = std::chrono::steady_clock::now();
    { TESK::SOCKET object; }
    EXPECT_LT(SECONDS_SINCE(start), 0.5);

    CONNECTED_PAIR pair;
    ASSERT_TRUE(TESK_TEST::SEND_ALL(pair.peer, "x"));
    // The arrived byte shows that the receive worker is already serving this connection before the
    // close is timed.
    ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.AVAILABLE() == 1; }));
    // Give the receive worker time to block in its next receive; the test
    // passes either way when closing wakes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    start = std::chrono::steady_clock::now();
    pair.object.CLOSE();
    EXPECT_LT(SECONDS_SINCE(start), 0.5);
    EXPECT_EQ(pair.object.IS_CLOSED(), -1);
}

// One object can hold a listener and a connection side by side, in separate descriptors, and a
// single CLOSE has to release both.
TEST(SocketObject, CloseClosesConnectionAndListener) {
    TESK::SOCKET object;
    // Port 0 lets the system choose a free port, so the number is read back from the listening
    // descriptor below.
    ASSERT_EQ(object.OPEN_SERVER(0, 4), TESK::ERROR_NONE);
    EXPECT_EQ(object.IS_CLOSED(), 0);
    EXPECT_EQ(object.handle.load(), -1);
    EXPECT_EQ(object.AVAILABLE(), 0);
    EXPECT_EQ(object.ADDRESS().ipv4, 0);
    const std::uint16_t port = TESK_TEST::LOCAL_PORT(object.listener.load());
    EXPECT_EQ(ntohs(object.ADDRESS().port), port);
    // The object connects to its own listener. The system completes the connection from the
    // backlog without an ACCEPT, so this adds one descriptor and not two.
    ASSERT_EQ(object.OPEN_CLIENT(LOOPBACK, port), TESK::ERROR_NONE);
    const int descriptors = TESK_TEST::OPEN_DESCRIPTORS();
    EXPECT_EQ(object.CLOSE(), 0);
    EXPECT_EQ(object.IS_CLOSED(), -1);
    EXPECT_EQ(object.listener.load(), -1);
    // The count was taken with both open, so the drop of 2 is the listener and the connection.
    EXPECT_EQ(TESK_TEST::OPEN_DESCRIPTORS(), descriptors - 2);
}

// The receive buffer belongs to the object and not to a connection: 5 unread bytes stay through
// CLOSE, and 6 from the next peer land behind them, making 11.
TEST(SocketObject, UnreadBytesSurviveCloseAndReopenAppendsBehindThem) {
    CONNECTED_PAIR pair;
    ASSERT_TRUE(TESK_TEST::SEND_ALL(pair.peer, "first"));
    ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.AVAILABLE() == 5; }));
    EXPECT_EQ(pair.object.CLOSE(), 0);
    EXPECT_EQ(pair.object.AVAILABLE(), 5);

    PLAIN_LISTENER listener;
    ASSERT_EQ(pair.object.OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_NONE);
    int peer = listener.ACCEPT_ONE();
    ASSERT_TRUE(TESK_TEST::SEND_ALL(peer, "second"));
    ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.AVAILABLE() == 11; }));
    char bytes[11];
    ASSERT_EQ(pair.object.GET_RAW(bytes, 11, 0), 11);
    EXPECT_EQ(std::string(bytes, 11), "firstsecond");
    TESK_TEST::CLOSE_FD(peer);
}

TEST(SocketOpening, FailuresLeaveTheObjectClosed) {
    TESK::SOCKET object;
    // A marker value, to show that a failed name lookup leaves the address record untouched.
    object.address.ipv4 = 12345;
    // The .invalid domain is reserved and never resolves, so the attempt ends at the lookup.
    EXPECT_EQ(object.OPEN_CLIENT("no-such-host.invalid", 80), TESK::ERROR_RESOLVE);
    EXPECT_EQ(object.address.ipv4, 12345);
    EXPECT_EQ(object.IS_CLOSED(), -1);

    std::uint16_t unused_port;
    {
        PLAIN_LISTENER listener;  // a port nobody listens on once closed
        unused_port = listener.port;
    }
    const int descriptors = TESK_TEST::OPEN_DESCRIPTORS();
    EXPECT_EQ(object.OPEN_CLIENT(LOOPBACK, unused_port), TESK::ERROR_CONNECT);
    EXPECT_EQ(object.handle.load(), -1);
    // Unlike a failed lookup, a refused connection leaves its target in the address record: family
    // 2 is AF_INET, and the port is in network byte order.
    EXPECT_EQ(object.address.family, 2);
    EXPECT_EQ(object.address.port, htons(unused_port));
    EXPECT_EQ(object.address.ipv4, LOOPBACK);
    // An equal count shows that the socket made for the failed attempt was closed again.
    EXPECT_EQ(TESK_TEST::OPEN_DESCRIPTORS(), descriptors);
}

TEST(SocketOpening, ClientByNameConnectsAndSendsWhatWasQueued) {
    PLAIN_LISTENER listener;
    TESK::SOCKET object;
    ASSERT_EQ(object.PUT_RAW("early", 5), 5);
    // A leftover kind, which a successful OPEN_CLIENT must set back to 0.
    object.kind.store(2);
    ASSERT_EQ(object.OPEN_CLIENT("localhost", listener.port), TESK::ERROR_NONE);
    EXPECT_EQ(object.kind.load(), 0);
    EXPECT_EQ(object.IS_CLOSED(), 0);
    EXPECT_EQ(TESK::ENDPOINT_TEXT(object.ADDRESS()),
              "{address: 127.0.0.1, port: " + std::to_string(listener.port) + "}");
    int peer = listener.ACCEPT_ONE();
    EXPECT_EQ(RECEIVE_EXACTLY(peer, 5), "early");
    TESK_TEST::CLOSE_FD(peer);
}

TEST(SocketOpening, OpeningOverAnOpenHandleIsRefusedAndLeaksNothing) {
    PLAIN_LISTENER listener;
    CONNECTED_PAIR pair;
    const std::int32_t before = pair.object.handle.load();
    const int descriptors = TESK_TEST::OPEN_DESCRIPTORS();
    // The refusal returns the same code as a failed connect, so the unchanged handle and
    // descriptor count are what show that the existing connection was kept.
    EXPECT_EQ(pair.object.OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_CONNECT);
    EXPECT_EQ(pair.object.handle.load(), before);
    EXPECT_EQ(TESK_TEST::OPEN_DESCRIPTORS(), descriptors);

    // A connection does not stand in the way of a listener; only a second listener is refused.
    ASSERT_EQ(pair.object.OPEN_SERVER(0, 4), TESK::ERROR_NONE);
    EXPECT_EQ(pair.object.OPEN_SERVER(0, 4), TESK::ERROR_LISTEN);
    EXPECT_EQ(pair.object.ACCEPT(-1.0), 0);  // connected already
}

TEST(SocketOpening, AcceptWithoutListenerFailsAtOnce) {
    TESK::SOCKET object;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(object.ACCEPT(0.0), 0);
    EXPECT_LT(SECONDS_SINCE(start), 0.5);
}

TEST(SocketOpening, AcceptTimesOutThenAcceptsIntoAnotherObject) {
    TESK::SOCKET server;
    ASSERT_EQ(server.OPEN_SERVER(0, 4), TESK::ERROR_NONE);
    const std::uint16_t port = TESK_TEST::LOCAL_PORT(server.listener.load());
    TESK::SOCKET connection;
    const auto start = std::chrono::steady_clock::now();
    // ACCEPT_FROM takes the connection from the server's listener into the calling object. It
    // answers 0 on a timeout and -1 on success.
    EXPECT_EQ(connection.ACCEPT_FROM(server, 0.2), 0);
    EXPECT_GE(SECONDS_SINCE(start), 0.2);
    EXPECT_EQ(connection.handle.load(), -1);

    TESK::SOCKET client;
    ASSERT_EQ(client.OPEN_CLIENT(LOOPBACK, port), TESK::ERROR_NONE);
    EXPECT_EQ(connection.ACCEPT_FROM(server, 5.0), -1);
    EXPECT_NE(connection.handle.load(), -1);
    // The server keeps listening and gains no connection of its own.
    EXPECT_EQ(server.handle.load(), -1);
    EXPECT_NE(server.listener.load(), -1);
    EXPECT_EQ(connection.ADDRESS().ipv4, LOOPBACK);

    ASSERT_EQ(client.PUT_RAW("ping", 4), 4);
    ASSERT_TRUE(WAIT_UNTIL([&] { return connection.AVAILABLE() == 4; }));
    ASSERT_EQ(connection.PUT_RAW("pong", 4), 4);
    ASSERT_TRUE(WAIT_UNTIL([&] { return client.AVAILABLE() == 4; }));
}

// SET_HOLD takes -1 to hold and 0 to release; other values are ignored.
TEST(SocketHold, ParksTheSenderUntilReleased) {
    CONNECTED_PAIR pair;
    pair.object.SET_HOLD(0);  // a release without a hold changes nothing
    pair.object.SET_HOLD(-1);
    const auto start = std::chrono::steady_clock::now();
    pair.object.SET_HOLD(-1);  // held already: returns at once
    EXPECT_LT(SECONDS_SINCE(start), 0.5);
    pair.object.SET_HOLD(5);  // neither true nor false: nothing

    ASSERT_EQ(pair.object.PUT_RAW("held bytes", 10), 10);
    // An empty result after 0.2 seconds shows that the sender is still parked, and so that the 5
    // above did not count as a release.
    EXPECT_EQ(RECEIVE_EXACTLY(pair.peer, 10, 0.2), "");
    pair.object.SET_HOLD(0);
    EXPECT_EQ(RECEIVE_EXACTLY(pair.peer, 10), "held bytes");
    // Once the queue has drained, the indices go back to 0 instead of staying at 10.
    EXPECT_TRUE(WAIT_UNTIL([&] { return pair.object.send_end.load() == 0; }));
}

// A released worker runs on with its cycle: what was queued goes out, and a
// hold asked for before the worker even woke waits for the top of the next
// cycle instead of keeping it parked.
TEST(SocketHold, AHoldRightAfterAReleaseLetsTheQueuedBytesGoFirst) {
    CONNECTED_PAIR pair;
    pair.object.SET_HOLD(-1);
    for (int round = 0; round < 10; ++round) {
        // Each round has its own text, "r0;" then "r1;", so bytes held over from an earlier round
        // would fail the comparison.
        const std::string bytes = "r" + std::to_string(round) + ";";
        ASSERT_EQ(pair.object.PUT_RAW(bytes.data(), static_cast<std::int32_t>(bytes.size())),
                  static_cast<std::int32_t>(bytes.size()));
        pair.object.SET_HOLD(0);
        // The new hold follows the release at once, and the round's bytes must still arrive
        // although no other release comes before they are read.
        pair.object.SET_HOLD(-1);
        ASSERT_EQ(RECEIVE_EXACTLY(pair.peer, bytes.size()), bytes) << "round " << round;
    }
    pair.object.SET_HOLD(0);
}

TEST(SocketHold, HoldWithoutConnectionReturnsOnceParked) {
    TESK::SOCKET object;
    object.SET_HOLD(-1);
    // The state reads -1 once the sender has parked, which it does here without a connection.
    EXPECT_EQ(object.hold_state.load(), -1);
    // CLOSE does not wait for a sender that its own caller holds.
    ASSERT_EQ(object.PUT_RAW("x", 1), 1);
    EXPECT_EQ(object.CLOSE(), 0);
}

TEST(SocketHold, DestroyingWithAParkedSenderDrainsTheQueue) {
    PLAIN_LISTENER listener;
    // Declared outside the block so that the peer's end outlives the object and can be read after
    // the destructor has run.
    int peer = -1;
    {
        TESK::SOCKET object;
        ASSERT_EQ(object.OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_NONE);
        peer = listener.ACCEPT_ONE();
        // Holding before the put guarantees that the 13 bytes are still queued when the destructor
        // starts, so it has to get the parked sender moving again to deliver them.
        object.SET_HOLD(-1);
        ASSERT_EQ(object.PUT_RAW("parting words", 13), 13);
    }
    EXPECT_EQ(TESK_TEST::RECEIVE_UNTIL_CLOSED(peer), "parting words");
    TESK_TEST::CLOSE_FD(peer);
}

}  // namespace
