// Peers that fail in the middle of a transfer: a reset, a half-close, a peer
// that goes away while the object sends, and one that stops reading. In each
// case nothing that arrived is lost, the object closes, and nothing hangs or
// raises SIGPIPE.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/loopback.h"
#include "support/plain_sockets.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

using TESK_TEST::PATTERN;

using TESK_TEST::CONNECTED_PAIR;
using TESK_TEST::SECONDS_SINCE;
using TESK_TEST::SEND_ALL;
using TESK_TEST::WAIT_UNTIL;

constexpr std::size_t MIB = 1024 * 1024;

std::int32_t QUEUE(TESK::SOCKET& object, const std::string& bytes) {
    return object.PUT_RAW(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

bool SEND_QUEUE_EMPTY(TESK::SOCKET& object) {
    return object.send_start.load() == 0 && object.send_end.load() == 0;
}

#ifdef _WIN32
// Windows has no SIGPIPE: a send to a vanished peer only fails.
class SIGPIPE_IN_FORCE {
  public:
    SIGPIPE_IN_FORCE() {}
};
#else
// Makes sure SIGPIPE would end the process, as it does by default, while a
// test runs; the previous action comes back afterwards.
class SIGPIPE_IN_FORCE {
  public:
    SIGPIPE_IN_FORCE() {
        struct sigaction fatal {};
        fatal.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &fatal, &previous_);
    }
    ~SIGPIPE_IN_FORCE() { ::sigaction(SIGPIPE, &previous_, nullptr); }

  private:
    struct sigaction previous_ {};
};
#endif

TEST(PeerFaults, ResetMidTransferKeepsWhatArrivedReadable) {
    SIGPIPE_IN_FORCE sigpipe;
    CONNECTED_PAIR pair;
    // The object is sending too, and the peer never reads: the reset cuts
    // both directions in the middle.
    const std::string outgoing = PATTERN(4 * MIB, 1);
    ASSERT_EQ(QUEUE(pair.object, outgoing), static_cast<std::int32_t>(outgoing.size()));
    const std::string arrived = PATTERN(256 * 1024, 2);
    const auto size = static_cast<std::int32_t>(arrived.size());
    ASSERT_TRUE(SEND_ALL(pair.peer, arrived));
    ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.AVAILABLE() == size; }));

    TESK_TEST::RESET_FD(pair.peer);
    ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.IS_CLOSED() == -1; }));
    EXPECT_TRUE(WAIT_UNTIL([&] { return SEND_QUEUE_EMPTY(pair.object); }));

    std::string read(arrived.size(), '\0');
    ASSERT_EQ(pair.object.GET_RAW(read.data(), size, 0), size);
    EXPECT_EQ(read, arrived);
    EXPECT_EQ(pair.object.AVAILABLE(), 0);
}

TEST(PeerFaults, HalfCloseAfterSendingDeliversEveryByteThenCloses) {
    CONNECTED_PAIR pair;
    // Queued before the peer's end arrives: it still goes out, since the
    // close that follows waits for the send buffer to drain.
    const std::string reply = PATTERN(64 * 1024, 3);
    ASSERT_EQ(QUEUE(pair.object, reply), static_cast<std::int32_t>(reply.size()));
    const std::string sent = PATTERN(MIB, 4);
    std::thread peer([&] {
        SEND_ALL(pair.peer, sent);
        TESK_TEST::SHUTDOWN_SENDING(pair.peer);
    });

    std::string got(sent.size(), '\0');
    std::int32_t elems = static_cast<std::int32_t>(got.size());
    EXPECT_EQ(pair.object.GET(reinterpret_cast<std::uint8_t*>(got.data()), elems, 0, 0),
              static_cast<std::int32_t>(sent.size()));
    peer.join();
    EXPECT_EQ(got, sent);
    ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.IS_CLOSED() == -1; }));
    EXPECT_EQ(pair.object.AVAILABLE(), 0);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TESK_TEST::RECEIVE_UNTIL_CLOSED(pair.peer, 20.0), reply);
    EXPECT_LT(SECONDS_SINCE(start), 10.0) << "the object's end never reached the peer";
}

// A close with the peer's bytes still unread in the system (here beyond the
// receive bound) ends the stream in order: the system resets a connection
// closed with unread bytes, and the reset throws away the object's last
// bytes still in the system's send buffer (small here, and a peer that has
// not read yet).
TEST(PeerFaults, CloseWithUnreadBytesEndsTheStreamInOrder) {
#ifdef _WIN32
    GTEST_SKIP() << "Winsock: after the close's shutdown a receive answers at once, so the "
                    "unread bytes are not dropped and the system still resets";
#endif
    CONNECTED_PAIR pair;
    TESK_TEST::SHRINK_KERNEL_BUFFERS(pair);
    pair.object.SET_RECEIVE_BOUND(4096);
    ASSERT_TRUE(SEND_ALL(pair.peer, PATTERN(64 * 1024, 5)));
    ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.AVAILABLE() >= 4096; }));
    const std::string reply = PATTERN(64 * 1024, 6);
    ASSERT_EQ(QUEUE(pair.object, reply), static_cast<std::int32_t>(reply.size()));
    EXPECT_EQ(pair.object.CLOSE(), 0);

    std::string got;
    char chunk[16384];
    int last = 0;
    while ((last = static_cast<int>(::recv(pair.peer, chunk, sizeof chunk, 0))) > 0) {
        got.append(chunk, static_cast<std::size_t>(last));
    }
    EXPECT_EQ(last, 0) << "the peer saw a reset";
    EXPECT_EQ(got.size(), reply.size());
    EXPECT_TRUE(got == reply);
}

TEST(PeerFaults, PeerGoneWhileSendingClosesWithoutSigpipe) {
    SIGPIPE_IN_FORCE sigpipe;
    CONNECTED_PAIR pair;
    const std::string outgoing = PATTERN(8 * MIB, 5);
    ASSERT_EQ(QUEUE(pair.object, outgoing), static_cast<std::int32_t>(outgoing.size()));
    const std::string first = TESK_TEST::RECEIVE_EXACTLY(pair.peer, 64 * 1024);
    EXPECT_EQ(first, outgoing.substr(0, first.size()));

    TESK_TEST::CLOSE_FD(pair.peer);  // unread bytes make the kernel reset
    ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.IS_CLOSED() == -1; }));
    // The rest of the queue could never go anywhere: it is dropped, so a
    // later CLOSE or the destructor has nothing to wait for.
    EXPECT_TRUE(WAIT_UNTIL([&] { return SEND_QUEUE_EMPTY(pair.object); }));
    EXPECT_EQ(pair.object.CLOSE(), 0);
}

TEST(PeerFaults, PeerThatStopsReadingCannotHoldUpDestruction) {
    TESK_TEST::PLAIN_LISTENER listener;
    auto object = std::make_unique<TESK::SOCKET>();
    ASSERT_EQ(object->OPEN_CLIENT(TESK_TEST::LOOPBACK, listener.port), TESK::ERROR_NONE);
    int peer = listener.ACCEPT_ONE();
    ASSERT_GE(peer, 0);
    // Far more than the kernel's buffers on both ends take.
    const std::string outgoing = PATTERN(32 * MIB, 6);
    ASSERT_EQ(QUEUE(*object, outgoing), static_cast<std::int32_t>(outgoing.size()));
    ASSERT_TRUE(WAIT_UNTIL([&] { return object->send_start.load() > 0; }));

    const auto start = std::chrono::steady_clock::now();
    object.reset();
    const double elapsed = SECONDS_SINCE(start);
    EXPECT_LT(elapsed, TESK::SOCKET::CLOSE_LINGER_SECONDS + 5.0);
    EXPECT_GE(elapsed, TESK::SOCKET::CLOSE_LINGER_SECONDS * 0.9)
        << "gave up draining before the peer had stalled for the linger time";

    // What did go out is the front of the queue, and then the stream ends.
    const std::string delivered = TESK_TEST::RECEIVE_UNTIL_CLOSED(peer, 20.0);
    EXPECT_LT(delivered.size(), outgoing.size());
    EXPECT_EQ(delivered, outgoing.substr(0, delivered.size()));
    TESK_TEST::CLOSE_FD(peer);
}

}  // namespace
