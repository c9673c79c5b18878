// The handle protocol between callers, closes and the workers, each case with
// the window that could break it held open at a test seam.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/plain_sockets.h"
#include "support/seam-pause.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

using TESK::SEAM::POINT;
using TESK_TEST::CONNECTED_PAIR;
using TESK_TEST::DATAGRAM_PEER;
using TESK_TEST::LOOPBACK;
using TESK_TEST::PLAIN_LISTENER;
using TESK_TEST::RECEIVE_EXACTLY;
using TESK_TEST::SEAM_ACTION;
using TESK_TEST::SEAM_PAUSE;
using TESK_TEST::SECONDS_SINCE;
using TESK_TEST::SEND_ALL;
using TESK_TEST::WAIT_UNTIL;

constexpr int COUNT_ONLY = INT_MAX;  // a SEAM_PAUSE that never pauses

std::uint16_t LISTENING_PORT(TESK::SOCKET& object) {
    return TESK_TEST::LOCAL_PORT(object.listener.load());
}

using TESK_TEST::CONNECT_PLAIN;

// B waits in ACCEPT_FROM(A); A closes and C listens at once (often on the
// number A gave back) and a client connects to C. B must end, without C's
// client, well before its time-out, and C must get the client.
TEST(ListenerUse, ClosingAListenerEndsTheAcceptsOnItAndNeverLendsThemTheNextOne) {
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        TESK::SOCKET a;
        TESK::SOCKET b;
        TESK::SOCKET c;
        ASSERT_EQ(a.OPEN_SERVER(0, 8), TESK::ERROR_NONE);
        SEAM_PAUSE attempts(POINT::ACCEPT_ATTEMPT, COUNT_ONLY);
        std::atomic<std::int32_t> result{1};
        std::atomic<double> waited{0};
        std::thread acceptor([&] {
            const auto start = std::chrono::steady_clock::now();
            result = b.ACCEPT_FROM(a, 3.0);
            waited = SECONDS_SINCE(start);
        });
        ASSERT_TRUE(WAIT_UNTIL([&] { return attempts.ARRIVALS() > 0; }));
        ASSERT_EQ(a.CLOSE(), 0);
        ASSERT_EQ(c.OPEN_SERVER(0, 8), TESK::ERROR_NONE);
        int client = CONNECT_PLAIN(LISTENING_PORT(c));
        ASSERT_NE(client, -1);
        acceptor.join();
        EXPECT_EQ(result.load(), 0);
        EXPECT_LT(waited.load(), 1.0);
        EXPECT_EQ(b.handle.load(), -1);
        EXPECT_EQ(c.ACCEPT(2.0), -1);
        TESK_TEST::CLOSE_FD(client);
        if (HasFailure()) return;
    }
}

// 64 callers with 0.1 s time-outs on one listener; one client comes. The ones
// that lose the race for it must still return at their time-out.
TEST(ListenerUse, AcceptorsThatLoseTheRaceForAClientKeepTheirTimeOut) {
    constexpr int ACCEPTORS = 64;
    TESK::SOCKET owner;
    ASSERT_EQ(owner.OPEN_SERVER(0, 128), TESK::ERROR_NONE);
    const std::uint16_t port = LISTENING_PORT(owner);
    SEAM_PAUSE attempts(POINT::ACCEPT_ATTEMPT, COUNT_ONLY);
    std::vector<std::unique_ptr<TESK::SOCKET>> objects;
    std::vector<std::thread> threads;
    std::vector<double> waited(ACCEPTORS, 0.0);
    std::atomic<int> accepted{0};
    std::atomic<int> returned{0};
    for (int i = 0; i < ACCEPTORS; ++i) objects.push_back(std::make_unique<TESK::SOCKET>());
    for (int i = 0; i < ACCEPTORS; ++i) {
        threads.emplace_back([&, i] {
            const auto start = std::chrono::steady_clock::now();
            if (objects[i]->ACCEPT_FROM(owner, 0.1) != 0) accepted.fetch_add(1);
            waited[i] = SECONDS_SINCE(start);
            returned.fetch_add(1);
        });
    }
    ASSERT_TRUE(WAIT_UNTIL([&] { return attempts.ARRIVALS() >= 2 * ACCEPTORS; }));
    std::vector<int> clients{CONNECT_PLAIN(port)};
    const bool all_returned = WAIT_UNTIL([&] { return returned.load() == ACCEPTORS; }, 3.0);
    // Free any caller still blocked, so that a failure cannot hang the suite.
    while (returned.load() < ACCEPTORS) {
        clients.push_back(CONNECT_PLAIN(port));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::thread& thread : threads) thread.join();
    for (int& client : clients) TESK_TEST::CLOSE_FD(client);
    EXPECT_TRUE(all_returned);
    for (int i = 0; i < ACCEPTORS; ++i) EXPECT_LT(waited[i], 1.0) << "acceptor " << i;
    EXPECT_LE(accepted.load(), static_cast<int>(clients.size()));
}

TEST(ListenerUse, NonFiniteTimeOutsAreDefined) {
    struct CASE {
        const char* name;
        double timeout;
        bool waits_for_a_client;
    };
    const CASE cases[] = {
        {"NaN polls once", std::numeric_limits<double>::quiet_NaN(), false},
        {"-infinity polls once", -INFINITY, false},
        {"+infinity waits without limit", INFINITY, true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        TESK::SOCKET server;
        ASSERT_EQ(server.OPEN_SERVER(0, 8), TESK::ERROR_NONE);
        SEAM_PAUSE attempts(POINT::ACCEPT_ATTEMPT, COUNT_ONLY);
        std::atomic<bool> returned{false};
        std::atomic<std::int32_t> result{1};
        std::thread acceptor([&] {
            result = server.ACCEPT(c.timeout);
            returned = true;
        });
        ASSERT_TRUE(WAIT_UNTIL([&] { return attempts.ARRIVALS() > 0; }));
        const bool returned_alone = WAIT_UNTIL([&] { return returned.load(); }, 0.5);
        int client = CONNECT_PLAIN(LISTENING_PORT(server));
        if (!returned_alone) {
            EXPECT_TRUE(WAIT_UNTIL([&] { return returned.load(); }));
        }
        if (!returned.load()) server.CLOSE();  // never hang the suite
        acceptor.join();
        EXPECT_EQ(returned_alone, !c.waits_for_a_client);
        EXPECT_EQ(result.load(), c.waits_for_a_client ? -1 : 0);
        TESK_TEST::CLOSE_FD(client);
    }
}

// The receive worker saw its peer end the stream and is about to close; the
// object is closed and reopened first. The late close must neither wait on
// the new connection's queue nor close it.
TEST(StaleClose, ACloseForAnOldConnectionNeverDrainsOrClosesTheNewOne) {
    CONNECTED_PAIR old_pair;
    SEAM_PAUSE late_close(POINT::CLOSE_BEGINS);
    TESK_TEST::SHUTDOWN_SENDING(old_pair.peer);
    ASSERT_TRUE(late_close.WAIT_PAUSED());
    ASSERT_EQ(old_pair.object.CLOSE(), 0);

    PLAIN_LISTENER listener;
    ASSERT_EQ(old_pair.object.OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_NONE);
    int new_peer = listener.ACCEPT_ONE();
    // The new peer never reads, so the new queue cannot drain.
    const std::string queued(32 << 20, 'q');
    ASSERT_TRUE(old_pair.object.PUT_TEXT(queued));
    ASSERT_TRUE(SEND_ALL(new_peer, "hello"));
    late_close.RELEASE();

    std::uint8_t received[5] = {};
    std::int32_t elems = 5;
    EXPECT_EQ(old_pair.object.GET(received, elems, 1000, 0), 5);
    EXPECT_EQ(std::memcmp(received, "hello", 5), 0);
    EXPECT_EQ(old_pair.object.IS_CLOSED(), 0);
    TESK_TEST::CLOSE_FD(new_peer);
}

// The receive worker has bytes in hand when another thread closes. Whoever
// sees the object closed must find them buffered.
TEST(FinalClose, AnObjectReadsAsClosedOnlyOnceEveryReceivedByteIsBuffered) {
    CONNECTED_PAIR pair;
    SEAM_PAUSE in_hand(POINT::RECEIVE_AFTER_CALL);
    ASSERT_TRUE(SEND_ALL(pair.peer, "payload"));
    ASSERT_TRUE(in_hand.WAIT_PAUSED());
    std::thread closer([&] { pair.object.CLOSE(); });
    const bool seen_closed = WAIT_UNTIL([&] { return pair.object.IS_CLOSED() != 0; }, 0.3);
    const std::int32_t buffered_then = pair.object.AVAILABLE();
    in_hand.RELEASE();
    closer.join();
    if (seen_closed) {
        EXPECT_EQ(buffered_then, 7) << "closed with the bytes still in the worker";
    }
    EXPECT_NE(pair.object.IS_CLOSED(), 0);
    EXPECT_EQ(pair.object.GET_UNTIL(""), "payload");
}

// The reader reads everything, then counts while the receive worker resets
// the emptied buffer's indices between the count's two loads.
TEST(AvailableCount, NeverOverstatesWhileTheWorkerResetsTheIndices) {
    DATAGRAM_PEER object_side;
    static DATAGRAM_PEER* peer;
    static TESK::SOCKET* object;
    static DATAGRAM_PEER* target;
    DATAGRAM_PEER sender;
    TESK::SOCKET datagrams;
    peer = &sender;
    object = &datagrams;
    target = &object_side;
    datagrams.kind.store(1);
    datagrams.handle.store(TESK_TEST::DUPLICATE_SOCKET(object_side.fd));
    datagrams.WAKE_WORKERS();
    auto send = [](const char* bytes, std::size_t n) {
        ::sendto(peer->fd, bytes, n, 0, reinterpret_cast<const sockaddr*>(&target->record),
                 sizeof(target->record));
    };
    send("hello", 5);
    ASSERT_TRUE(WAIT_UNTIL([&] { return datagrams.AVAILABLE() == 5; }));
    char taken[5];
    ASSERT_EQ(datagrams.GET_RAW(taken, 5, 0), 5);
    // An empty datagram wakes the worker without adding a byte; its next
    // cycle finds everything read and starts the buffer over at index 0.
    SEAM_ACTION between_loads(POINT::AVAILABLE_BETWEEN_LOADS, [] {
        ::sendto(peer->fd, "", 0, 0, reinterpret_cast<const sockaddr*>(&target->record),
                 sizeof(target->record));
        WAIT_UNTIL([] { return object->recv_end.load() == 0; });
    });
    EXPECT_EQ(datagrams.AVAILABLE(), 0);
}

// The receive worker is stopped just before it takes the handle of a datagram
// connection; the object is closed and reopened as a stream meanwhile. What
// the worker then does must follow the stream's kind: it never writes a
// sender into recv_from.
TEST(ConnectionFields, AWorkerReadsTheKindOfTheConnectionItIsInACallOn) {
    DATAGRAM_PEER object_side;
    DATAGRAM_PEER sender;
    TESK::SOCKET object;
    object.kind.store(2);
    object.handle.store(TESK_TEST::DUPLICATE_SOCKET(object_side.fd));
    object.WAKE_WORKERS();
    auto send = [&](const char* bytes) {
        ::sendto(sender.fd, bytes, std::strlen(bytes), 0,
                 reinterpret_cast<const sockaddr*>(&object_side.record),
                 sizeof(object_side.record));
    };
    send("u");
    ASSERT_TRUE(WAIT_UNTIL([&] { return object.AVAILABLE() == 1; }));
    SEAM_PAUSE before_enter(POINT::RECEIVE_BEFORE_ENTER);
    send("v");  // wakes the worker if it was already waiting for a datagram
    ASSERT_TRUE(before_enter.WAIT_PAUSED());
    ASSERT_EQ(object.CLOSE(), 0);
    const std::int32_t buffered = object.AVAILABLE();
    PLAIN_LISTENER listener;
    ASSERT_EQ(object.OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_NONE);
    int peer = listener.ACCEPT_ONE();
    before_enter.RELEASE();
    ASSERT_TRUE(SEND_ALL(peer, "stream"));
    ASSERT_TRUE(WAIT_UNTIL([&] { return object.AVAILABLE() == buffered + 6; }));
    TESK::SCOPED_LOCK lock(object.recv_mutex);
    EXPECT_EQ(object.recv_from.port, sender.record.port);
    EXPECT_EQ(object.recv_from.ipv4, sender.record.ipv4);
    TESK_TEST::CLOSE_FD(peer);
}

}  // namespace
