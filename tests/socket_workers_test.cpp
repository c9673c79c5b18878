// The receive and send workers: buffer arithmetic, draining, closing on a
// failed connection, and the guarantees Linux needs spelled out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/pace.h"
#include "support/plain_sockets.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

using TESK_TEST::PATTERN;

using TESK_TEST::CONNECTED_PAIR;
using TESK_TEST::LOOPBACK;
using TESK_TEST::PLAIN_LISTENER;
using TESK_TEST::RECEIVE_EXACTLY;
using TESK_TEST::SECONDS_SINCE;
using TESK_TEST::SEND_ALL;
using TESK_TEST::WAIT_UNTIL;

TEST(ReceiveWorker, BufferArithmetic) {
    TESK_TEST_PACED_ONLY();  // unpaced-receive.cpp has its own rule
    struct CASE {
        std::int32_t start, end, arriving;
        std::int32_t capacity_after, start_after, end_after;
    };
    const CASE cases[] = {
        {0, 0, 8192, 8192, 0, 8192},         // grows to fit exactly, no move
        {1000, 2000, 500, 4096, 0, 1500},    // past the middle: unread bytes move
        {1000, 2000, 8192, 10192, 0, 9192},  // grows for the free tail only
        {0, 1000, 1000, 4096, 0, 2000},      // not past the middle
        {3000, 3000, 10, 4096, 0, 10},       // all read: lands at the front
    };
    for (const CASE& c : cases) {
        CONNECTED_PAIR pair;
        {
            TESK::SCOPED_LOCK lock(pair.object.recv_mutex);
            pair.object.recv_start.store(c.start);
            pair.object.recv_end.store(c.end);
        }
        ASSERT_TRUE(SEND_ALL(pair.peer, std::string(static_cast<std::size_t>(c.arriving), 'a')));
        const std::int32_t unread = c.end - c.start + c.arriving;
        ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.AVAILABLE() == unread; }));
        TESK::SCOPED_LOCK lock(pair.object.recv_mutex);
        EXPECT_EQ(pair.object.recv_capacity, c.capacity_after) << c.start << "/" << c.end;
        EXPECT_EQ(pair.object.recv_start.load(), c.start_after) << c.start << "/" << c.end;
        EXPECT_EQ(pair.object.recv_end.load(), c.end_after) << c.start << "/" << c.end;
    }
}

TEST(ReceiveWorker, PeerEndKeepsReceivedBytesReadable) {
    CONNECTED_PAIR pair;
    ASSERT_TRUE(SEND_ALL(pair.peer, "last words"));
    TESK_TEST::CLOSE_FD(pair.peer);
    ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.IS_CLOSED() == -1; }));
    EXPECT_EQ(pair.object.AVAILABLE(), 10);
    char bytes[10];
    EXPECT_EQ(pair.object.GET_RAW(bytes, 10, 0), 10);
    EXPECT_EQ(std::string(bytes, 10), "last words");
}

TEST(SendWorker, LargeQueueGoesOutInOrderAndIndicesReturnToZero) {
    CONNECTED_PAIR pair;
    const std::string bytes = PATTERN(3 * 1024 * 1024 + 17, 1);
    ASSERT_EQ(pair.object.PUT_RAW(bytes.data(), static_cast<std::int32_t>(bytes.size())),
              static_cast<std::int32_t>(bytes.size()));
    {
        const std::string got = RECEIVE_EXACTLY(pair.peer, bytes.size());
        EXPECT_EQ(got.size(), bytes.size());
        EXPECT_TRUE(got == bytes);
    }
    EXPECT_TRUE(WAIT_UNTIL(
        [&] { return pair.object.send_start.load() == 0 && pair.object.send_end.load() == 0; }));
}

// However late the kernel wakes a worker, its cycles never come faster than
// one per millisecond: a backlog arrives at no more than 8192 bytes a cycle.
TEST(ReceiveWorker, TakesAtMostOneChunkPerMillisecond) {
    TESK_TEST_PACED_ONLY();
    CONNECTED_PAIR pair;
    constexpr std::int32_t bytes = 256 * TESK::SOCKET::RECEIVE_CHUNK_BYTES;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(SEND_ALL(pair.peer, std::string(bytes, 'p')));
    ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.AVAILABLE() == bytes; }, 30.0));
    EXPECT_GE(SECONDS_SINCE(start), 0.255 * 0.99);
}

// The peer half-closes while much is still queued for it: the receive
// worker's close waits until the send worker has sent everything.
TEST(SendWorker, PeerEndingWithBytesQueuedStillGetsThem) {
    CONNECTED_PAIR pair;
    const std::string bytes = PATTERN(8 * 1024 * 1024, 2);
    ASSERT_EQ(pair.object.PUT_RAW(bytes.data(), static_cast<std::int32_t>(bytes.size())),
              static_cast<std::int32_t>(bytes.size()));
    TESK_TEST::SHUTDOWN_SENDING(pair.peer);
    {
        const std::string got = TESK_TEST::RECEIVE_UNTIL_CLOSED(pair.peer, 30.0);
        EXPECT_EQ(got.size(), bytes.size());
        EXPECT_TRUE(got == bytes);
    }
    EXPECT_TRUE(WAIT_UNTIL([&] { return pair.object.IS_CLOSED() == -1; }));
}

// Without MSG_NOSIGNAL the default action of SIGPIPE would end this process.
TEST(SendWorker, SendingToAVanishedPeerClosesWithoutSigpipe) {
    CONNECTED_PAIR pair;
    TESK_TEST::CLOSE_FD(pair.peer);
    const std::string chunk(64 * 1024, 'z');
    ASSERT_TRUE(WAIT_UNTIL([&] {
        pair.object.PUT_RAW(chunk.data(), static_cast<std::int32_t>(chunk.size()));
        return pair.object.IS_CLOSED() == -1;
    }));
}

TEST(SendWorker, DestroyingWhilePeerStopsReadingReturnsWithinTheLinger) {
    PLAIN_LISTENER listener;
    int peer = -1;
    auto object = std::make_unique<TESK::SOCKET>();
    ASSERT_EQ(object->OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_NONE);
    peer = listener.ACCEPT_ONE();
    const std::string bytes(64 * 1024 * 1024, 'q');  // far more than the kernel buffers
    ASSERT_EQ(object->PUT_RAW(bytes.data(), static_cast<std::int32_t>(bytes.size())),
              static_cast<std::int32_t>(bytes.size()));
    const auto start = std::chrono::steady_clock::now();
    object.reset();
    // A generous margin: a loaded machine may be slow to fill the kernel buffers.
    EXPECT_LT(SECONDS_SINCE(start), TESK::SOCKET::CLOSE_LINGER_SECONDS + 4.0);
    TESK_TEST::CLOSE_FD(peer);
}

// A closed object's descriptor number is reused at once by the next opening;
// its workers must never touch that number again.
TEST(SocketWorkers, ReusedDescriptorNumbersNeverReachOldWorkers) {
    PLAIN_LISTENER listener;
    TESK::SOCKET busy;
    ASSERT_EQ(busy.OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_NONE);
    int busy_peer = listener.ACCEPT_ONE();
    std::string sent_to_busy;
    std::jthread sender([&](std::stop_token stop) {
        unsigned round = 0;
        while (!stop.stop_requested()) {
            std::string piece = PATTERN(1000, round++);
            if (!SEND_ALL(busy_peer, piece)) break;
            sent_to_busy += piece;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::string received_by_busy;
    auto drain_busy = [&] {
        char drained[65536];
        std::int32_t available = std::min<std::int32_t>(busy.AVAILABLE(), sizeof(drained));
        if (available > 0 && busy.GET_RAW(drained, available, 0) == available) {
            received_by_busy.append(drained, static_cast<std::size_t>(available));
        }
    };
    // Each object is closed and then kept alive, workers running, while the
    // next one opens and most likely gets the same descriptor number.
    std::unique_ptr<TESK::SOCKET> previous;
    for (int i = 0; i < 2000; ++i) {
        auto current = std::make_unique<TESK::SOCKET>();
        ASSERT_EQ(current->OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_NONE);
        int peer = listener.ACCEPT_ONE();
        ASSERT_TRUE(SEND_ALL(peer, "c"));
        ASSERT_TRUE(WAIT_UNTIL([&] { return current->AVAILABLE() == 1; }));
        if (previous) {  // holds its own byte, never another connection's
            ASSERT_EQ(previous->AVAILABLE(), 1)
                << "a closed object took another connection's bytes";
        }
        ASSERT_EQ(current->CLOSE(), 0);
        TESK_TEST::CLOSE_FD(peer);
        previous = std::move(current);
        drain_busy();
    }
    sender.request_stop();
    sender.join();
    ASSERT_TRUE(WAIT_UNTIL([&] {
        drain_busy();
        return received_by_busy.size() >= sent_to_busy.size();
    }));
    EXPECT_TRUE(received_by_busy == sent_to_busy);
    TESK_TEST::CLOSE_FD(busy_peer);
}

TEST(SocketWorkers, StackRequestIsRoundedUp) {
    const std::size_t size = TESK::PLATFORM::STACK_SIZE_FOR(TESK::SOCKET::WORKER_STACK_BYTES);
    EXPECT_GE(size, 16384u);
    EXPECT_EQ(size % 4096, 0u);
}

// Kinds 1 and 2 have no opening of their own; the tests store a socket they
// made themselves.
using TESK_TEST::DATAGRAM_PEER;

TEST(DatagramKind, SendsOnlyWithADestinationAndPutsBetweenCyclesTravelTogether) {
    DATAGRAM_PEER object_side;
    DATAGRAM_PEER peer;
    TESK::SOCKET object;
    object.kind.store(2);
    object.SET_HOLD(-1);
    object.handle.store(TESK_TEST::DUPLICATE_SOCKET(object_side.fd));
    object.WAKE_WORKERS();
    ASSERT_EQ(object.PUT_RAW("hello", 5), 5);
    ASSERT_EQ(object.PUT_RAW("world", 5), 5);
    object.SET_HOLD(0);
    // No destination: nothing goes, nothing is counted as sent.
    EXPECT_EQ(RECEIVE_EXACTLY(peer.fd, 10, 0.2), "");
    EXPECT_EQ(object.send_end.load() - object.send_start.load(), 10);

    object.send_to.store(&peer.record);
    char datagram[64];
    ASSERT_TRUE(WAIT_UNTIL([&] { return TESK::IS_READABLE(peer.fd) == -1; }));
    const auto n = ::recv(peer.fd, datagram, sizeof(datagram), 0);
    ASSERT_GE(n, 0);
    EXPECT_EQ(std::string(datagram, static_cast<std::size_t>(n)), "helloworld");

    // Arriving datagrams are appended; recv_from names the latest sender.
    ::sendto(peer.fd, "abc", 3, 0, reinterpret_cast<const sockaddr*>(&object_side.record),
             sizeof(object_side.record));
    ASSERT_TRUE(WAIT_UNTIL([&] { return object.AVAILABLE() == 3; }));
    TESK::SCOPED_LOCK lock(object.recv_mutex);
    EXPECT_EQ(object.recv_from.port, peer.record.port);
    EXPECT_EQ(object.IS_CLOSED(), 0);
}

TEST(StreamKindOne, EndOfStreamDoesNotClose) {
    CONNECTED_PAIR pair;
    pair.object.kind.store(1);
    ASSERT_TRUE(SEND_ALL(pair.peer, "abc"));
    TESK_TEST::SHUTDOWN_SENDING(pair.peer);
    ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.AVAILABLE() == 3; }));
    ASSERT_EQ(pair.object.PUT_RAW("still open", 10), 10);
    EXPECT_EQ(RECEIVE_EXACTLY(pair.peer, 10), "still open");
    EXPECT_EQ(pair.object.IS_CLOSED(), 0);
}

}  // namespace
