// What only the unpaced mode has: the switch itself, the receive backlog's
// bound and the callers that need more than it, puts that send their own
// bytes, callers woken by what they wait for, and switching modes while bytes
// flow. Everything else runs in both modes with the other suites.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/pace.h"
#include "support/seam-pause.h"
#include "support/test_view.h"
#include "support/wait.h"
#include "tesknet/platform/platform.h"
#include "tesknet/socket.h"

namespace {

using TESK_TEST::CONNECTED_PAIR;
using TESK_TEST::PATTERN;

// A string as the string-array GET reads it: its length in 4 bytes, lowest
// first, then its bytes.
std::string LENGTH_PREFIXED(const std::string& text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(n >> shift));
    return bytes + text;
}

// Any non-zero value is true, C++'s true (1) included.
TEST(Paced, DefaultAndSwitch) {
    TESK::SOCKET object;
    EXPECT_EQ(object.IS_PACED(), TESK_TEST::UNPACED_RUN() ? 0 : -1);
    for (const std::int32_t paced : {-1, 1, 7, static_cast<std::int32_t>(true)}) {
        object.SET_PACED(0);
        EXPECT_EQ(object.IS_PACED(), 0);
        object.SET_PACED(paced);
        EXPECT_EQ(object.IS_PACED(), -1) << paced;
    }
}

// A reader that stops reading: the object holds at most the backlog bound
// while the peer goes on sending (the peer's send then blocks, as TCP makes
// it), and once the reader reads, every byte arrives in order.
TEST(Unpaced, StalledReaderHoldsAtMostTheBacklogAndLosesNothing) {
    constexpr std::int32_t bound = TESK::SOCKET::RECEIVE_BACKLOG_BYTES;
    // More than the kernel's buffers on both sides hold besides the bound.
    constexpr std::size_t size = 32 << 20;
    const std::string sent = PATTERN(size, 21);
    CONNECTED_PAIR pair;
    pair.object.SET_PACED(0);
    std::atomic<bool> peer_done{false};
    std::thread peer([&] {
        TESK_TEST::SEND_ALL(pair.peer, sent);
        peer_done.store(true);
    });
    // A failed assertion must not leave the sender blocked and unjoined.
    struct JOIN_ON_EXIT {
        std::thread& thread;
        int fd;
        ~JOIN_ON_EXIT() {
            if (!thread.joinable()) return;
            TESK::PLATFORM::SHUTDOWN_BOTH(fd);  // wakes the blocked send
            thread.join();
        }
    } join_on_exit{peer, pair.peer};
    ASSERT_TRUE(TESK_TEST::WAIT_UNTIL([&] { return pair.object.AVAILABLE() >= bound; }, 30.0));
    // While the reader stays away, the backlog and the buffer's capacity stay
    // at the bound and the peer cannot finish.
    const auto watch_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < watch_end) {
        ASSERT_LE(pair.object.AVAILABLE(), bound);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LE(pair.object.recv_capacity, bound);
    EXPECT_FALSE(peer_done.load()) << "the peer's bytes went somewhere without a reader";

    std::string got(size, '\0');
    auto elems = static_cast<std::int32_t>(size);
    EXPECT_EQ(pair.object.GET(reinterpret_cast<std::uint8_t*>(got.data()), elems, 60000, 0),
              static_cast<std::int32_t>(size));
    peer.join();
    EXPECT_TRUE(got == sent) << "bytes lost or reordered behind the bound";
}

// The peer's end while the reader stalls at the bound: seen at once when
// nothing more waits in the system, and otherwise only once the reader has
// made room for every byte, so that the object reads as closed only when all
// of them are buffered.
class EndAtTheBound : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EndAtTheBound, IsSeenOnlyOnceEveryByteIsBuffered) {
    constexpr auto bound = static_cast<std::size_t>(TESK::SOCKET::RECEIVE_BACKLOG_BYTES);
    const std::size_t size = GetParam();
    const std::string sent = PATTERN(size, 61);
    CONNECTED_PAIR pair;
    pair.object.SET_PACED(0);
    ASSERT_TRUE(TESK_TEST::SEND_ALL(pair.peer, sent));
    TESK_TEST::CLOSE_FD(pair.peer);
    const auto held = static_cast<std::int32_t>(std::min(size, bound));
    ASSERT_TRUE(TESK_TEST::WAIT_UNTIL([&] { return pair.object.AVAILABLE() == held; }));
    if (size <= bound) {
        EXPECT_TRUE(TESK_TEST::WAIT_UNTIL([&] { return pair.object.IS_CLOSED() == -1; }))
            << "the end went unseen while the reader stalled";
    }
    std::string got;
    while (got.size() < size) {
        const bool closed = pair.object.IS_CLOSED() == -1;
        const std::size_t buffered = static_cast<std::size_t>(pair.object.AVAILABLE());
        ASSERT_TRUE(!closed || got.size() + buffered == size)
            << "closed with " << size - got.size() - buffered << " bytes still to come";
        std::string piece(std::min<std::size_t>(64 * 1024, size - got.size()), '\0');
        auto elems = static_cast<std::int32_t>(piece.size());
        ASSERT_EQ(pair.object.GET(reinterpret_cast<std::uint8_t*>(piece.data()), elems, 10000, 0),
                  elems);
        got += piece;
    }
    EXPECT_TRUE(got == sent);
    EXPECT_TRUE(TESK_TEST::WAIT_UNTIL([&] { return pair.object.IS_CLOSED() == -1; }));
}

INSTANTIATE_TEST_SUITE_P(Unpaced, EndAtTheBound,
                         ::testing::Values(TESK::SOCKET::RECEIVE_BACKLOG_BYTES,
                                           3 * TESK::SOCKET::RECEIVE_BACKLOG_BYTES));

// Callers that need more than the bound buffered at once: the worker takes
// what they need instead of leaving them waiting for bytes it will not take.
struct BUFFERED_NEED {
    const char* name;
    std::string arriving;
    std::function<bool(TESK::SOCKET&)> call;
};

class NeedsBeyondTheBound : public ::testing::TestWithParam<BUFFERED_NEED> {};

constexpr std::size_t BEYOND = 3 * static_cast<std::size_t>(TESK::SOCKET::RECEIVE_BACKLOG_BYTES);

TEST_P(NeedsBeyondTheBound, AreServed) {
    CONNECTED_PAIR pair;
    pair.object.SET_PACED(0);
    std::atomic<int> outcome{0};  // 0 waiting, 1 right, -1 wrong
    std::thread caller([&] { outcome.store(GetParam().call(pair.object) ? 1 : -1); });
    std::thread peer([&] { TESK_TEST::SEND_ALL(pair.peer, GetParam().arriving); });
    const bool returned = TESK_TEST::WAIT_UNTIL([&] { return outcome.load() != 0; }, 20.0);
    // A call left waiting ends with the object closed, so that it can be
    // joined; the peer's send ends with the connection.
    if (!returned) pair.object.CLOSE();
    caller.join();
    TESK::PLATFORM::SHUTDOWN_BOTH(pair.peer);
    peer.join();
    EXPECT_TRUE(returned) << "the call waited for bytes the worker would not take";
    EXPECT_EQ(outcome.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Unpaced, NeedsBeyondTheBound,
    ::testing::Values(BUFFERED_NEED{"WaitingPeek", PATTERN(BEYOND, 41),
                                    [](TESK::SOCKET& s) {
                                        std::string bytes(BEYOND, '\0');
                                        auto elems = static_cast<std::int32_t>(BEYOND);
                                        return s.GET(reinterpret_cast<std::uint8_t*>(bytes.data()),
                                                     elems, 30000,
                                                     -1) == static_cast<std::int32_t>(BEYOND) &&
                                               bytes == PATTERN(BEYOND, 41);
                                    }},
                      BUFFERED_NEED{"PeekingStringArray", LENGTH_PREFIXED(PATTERN(BEYOND, 42)),
                                    [](TESK::SOCKET& s) {
                                        std::string text;
                                        return s.GET(&text, 1, 30000, -1) == -1 &&
                                               text == PATTERN(BEYOND, 42);
                                    }}),
    [](const ::testing::TestParamInfo<BUFFERED_NEED>& info) {
        return std::string(info.param.name);
    });

// A need belongs to the wait that said it: once a waiting peek has given up,
// a reader that stops reading holds no more than the bound again.
TEST(Unpaced, TimedOutPeekLeavesTheBoundAsItWas) {
    if (TESK_TEST::UNPACED_RUN()) GTEST_SKIP() << "sets the mode itself";
    CONNECTED_PAIR pair;
    pair.object.SET_PACED(0);
    std::string wanted(BEYOND, '\0');
    auto elems = static_cast<std::int32_t>(BEYOND);
    EXPECT_EQ(pair.object.GET(reinterpret_cast<std::uint8_t*>(wanted.data()), elems, 20, -1), 0);

    const std::string bytes = PATTERN(2 * BEYOND, 43);
    std::thread peer([&] { TESK_TEST::SEND_ALL(pair.peer, bytes); });
    ASSERT_TRUE(TESK_TEST::WAIT_UNTIL(
        [&] { return pair.object.AVAILABLE() >= TESK::SOCKET::RECEIVE_BACKLOG_BYTES; }));
    EXPECT_FALSE(TESK_TEST::WAIT_UNTIL(
        [&] {
            return pair.object.AVAILABLE() >
                   TESK::SOCKET::RECEIVE_BACKLOG_BYTES + TESK::SOCKET::RECEIVE_STEP_BYTES;
        },
        0.3))
        << pair.object.AVAILABLE() << " bytes buffered";
    std::string got;
    TESK_TEST::WAIT_UNTIL([&] {
        std::string piece(64 * 1024, '\0');
        const std::int32_t n = pair.object.GET_RAW(piece.data(), 64 * 1024, 0);
        got.append(piece, 0, static_cast<std::size_t>(n));
        return got.size() == bytes.size();
    });
    peer.join();
    EXPECT_TRUE(got == bytes) << "bytes lost, doubled or reordered";
}

// Large puts hand their bytes to the connection themselves, but only when
// nothing is queued, and queue what the connection did not take; otherwise
// they queue behind what is, as small ones do. Every byte arrives once and in
// the order of the puts: with small kernel buffers, where a put's own send
// takes only part of it, and behind a queue the paced worker left (it waits
// for its tick without the send turn, so a put could take the turn).
struct PUT_ORDER {
    const char* name;
    bool small_buffers;
    std::size_t paced_queue;  // bytes put while paced, before the switch
};

class PutOrder : public ::testing::TestWithParam<PUT_ORDER> {};

TEST_P(PutOrder, EveryByteArrivesOnceInTheOrderOfThePuts) {
    CONNECTED_PAIR pair;
    if (GetParam().small_buffers) TESK_TEST::SHRINK_KERNEL_BUFFERS(pair);
    std::vector<std::string> puts;
    if (GetParam().paced_queue > 0) puts.push_back(PATTERN(GetParam().paced_queue, 49));
    for (unsigned i = 0; i < 6; ++i) puts.push_back(PATTERN(i % 2 == 0 ? 64 * 1024 : 7, 50 + i));
    std::string expected;
    for (const std::string& piece : puts) expected += piece;
    std::string got;
    std::thread peer([&] { got = TESK_TEST::RECEIVE_EXACTLY(pair.peer, expected.size(), 60.0); });
    pair.object.SET_PACED(GetParam().paced_queue > 0 ? -1 : 0);
    for (std::size_t i = 0; i < puts.size(); ++i) {
        if (i == 1) pair.object.SET_PACED(0);
        EXPECT_EQ(pair.object.PUT_RAW(puts[i].data(), static_cast<std::int32_t>(puts[i].size())),
                  static_cast<std::int32_t>(puts[i].size()));
    }
    peer.join();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "bytes lost, doubled or reordered between puts";
}

INSTANTIATE_TEST_SUITE_P(Unpaced, PutOrder,
                         ::testing::Values(PUT_ORDER{"PartialOwnSends", true, 0},
                                           PUT_ORDER{"BehindAPacedQueue", false, 8 << 20}),
                         [](const ::testing::TestParamInfo<PUT_ORDER>& info) {
                             return std::string(info.param.name);
                         });

// A put's own send is one platform send of at most one send slice: a large
// put to a reader that keeps up queues the rest for the worker instead of
// holding the put, the send turn and send_mutex (which a hold request and
// SEND_RATE wait for) for the whole transfer.
TEST(Unpaced, OwnSendOfALargePutIsOneSliceAtMost) {
    if (TESK_TEST::UNPACED_RUN()) GTEST_SKIP() << "sets the mode itself";
    CONNECTED_PAIR pair;
    pair.object.SET_PACED(0);
    const std::string bytes = PATTERN(8 << 20, 61);
    std::string got;
    std::thread peer([&] { got = TESK_TEST::RECEIVE_EXACTLY(pair.peer, bytes.size(), 60.0); });
    {
        // The worker stops before its first send, so what the put left
        // queued stays queued.
        TESK_TEST::SEAM_PAUSE worker(TESK::SEAM::POINT::SEND_BEFORE_ENTER);
        ASSERT_EQ(pair.object.PUT_RAW(bytes.data(), static_cast<std::int32_t>(bytes.size())),
                  static_cast<std::int32_t>(bytes.size()));
        EXPECT_GE(pair.object.send_end.load() - pair.object.send_start.load(),
                  static_cast<std::int32_t>(bytes.size()) - TESK::SOCKET::SEND_SLICE_BYTES);
    }
    peer.join();
    EXPECT_TRUE(got == bytes) << "bytes lost, doubled or reordered";
}

// The first put on a connection is a first word, sent by the put itself,
// also on an object reopened just after its last connection sent: a put
// left to the worker makes the CLOSE after it wait for the worker's send.
TEST(Unpaced, FirstPutOnAReopenedObjectSendsItself) {
    if (TESK_TEST::UNPACED_RUN()) GTEST_SKIP() << "sets the mode itself";
    TESK::SOCKET object;
    object.SET_PACED(0);
    const std::string bytes = PATTERN(64, 67);
    for (int connection = 0; connection < 2; ++connection) {
        TESK_TEST::PLAIN_LISTENER listener;
        ASSERT_EQ(object.OPEN_CLIENT(TESK_TEST::LOOPBACK, listener.port), TESK::ERROR_NONE);
        int peer = listener.ACCEPT_ONE();
        {
            // The worker stops before its first send: what the put did not
            // send itself stays queued.
            TESK_TEST::SEAM_PAUSE worker(TESK::SEAM::POINT::SEND_BEFORE_ENTER);
            ASSERT_EQ(object.PUT_RAW(bytes.data(), 64), 64);
            EXPECT_EQ(object.send_end.load() - object.send_start.load(), 0)
                << "connection " << connection;
        }
        EXPECT_EQ(TESK_TEST::RECEIVE_EXACTLY(peer, bytes.size(), 10.0), bytes);
        object.CLOSE();
        TESK_TEST::CLOSE_FD(peer);
        // As if the last send were just now, however slowly this machine
        // reaches the next opening.
        TESK::TEST_VIEW::SENT_JUST_NOW(object);
    }
}

// Each waiting call returns once what it waits for arrives (how soon is
// measured in the bench).
struct WAITER {
    const char* name;
    std::string arriving;
    std::function<bool(TESK::SOCKET&)> wait;
};

class Wakes : public ::testing::TestWithParam<WAITER> {};

TEST_P(Wakes, WaitingCallReturnsOnceItsBytesArrive) {
    CONNECTED_PAIR pair;
    pair.object.SET_PACED(0);
    std::atomic<int> outcome{0};  // 0 waiting, 1 right, -1 wrong
    std::thread waiter([&] { outcome.store(GetParam().wait(pair.object) ? 1 : -1); });
    // The bytes come only once the call is surely waiting on an empty buffer.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(outcome.load(), 0);
    ASSERT_TRUE(TESK_TEST::SEND_ALL(pair.peer, GetParam().arriving));
    EXPECT_TRUE(TESK_TEST::WAIT_UNTIL([&] { return outcome.load() != 0; }));
    waiter.join();
    EXPECT_EQ(outcome.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Unpaced, Wakes,
    ::testing::Values(WAITER{"TypedGet", "abcd",
                             [](TESK::SOCKET& s) {
                                 std::int32_t value = 0;
                                 std::int32_t one = 1;
                                 return s.GET(&value, one, 0, 0) == 4 && value == 0x64636261;
                             }},
                      WAITER{"WaitingPeek", "abcd",
                             [](TESK::SOCKET& s) {
                                 std::uint8_t bytes[4] = {};
                                 std::int32_t four = 4;
                                 return s.GET(bytes, four, 10000, -1) == 4 && s.AVAILABLE() == 4;
                             }},
                      WAITER{"StringArray", LENGTH_PREFIXED("hello"),
                             [](TESK::SOCKET& s) {
                                 std::string text;
                                 return s.GET(&text, 1, 10000, 0) == -1 && text == "hello";
                             }},
                      WAITER{"GetLine", "one line\r\n",
                             [](TESK::SOCKET& s) { return s.GET_LINE() == "one line"; }}),
    [](const ::testing::TestParamInfo<WAITER>& info) { return std::string(info.param.name); });

// A timed accept on an unpaced object takes a connection that comes while it
// waits.
TEST(Unpaced, TimedAcceptTakesAConnectionThatComesWhileItWaits) {
    TESK::SOCKET server;
    server.SET_PACED(0);
    ASSERT_EQ(server.OPEN_SERVER(0, 4), TESK::ERROR_NONE);
    const std::uint16_t port = TESK_TEST::LOCAL_PORT(server.listener.load());
    std::atomic<int> accepted{0};
    std::thread acceptor([&] { accepted.store(server.ACCEPT(10.0) == -1 ? 1 : -1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    TESK::SOCKET client;
    ASSERT_EQ(client.OPEN_CLIENT(TESK_TEST::LOOPBACK, port), TESK::ERROR_NONE);
    acceptor.join();
    EXPECT_EQ(accepted.load(), 1);
}

// Switching modes over and over while bytes flow both ways loses, doubles
// and reorders nothing.
TEST(Unpaced, SwitchingModesMidTransferKeepsEveryByteInOrder) {
    constexpr std::size_t size = 4 * 1024 * 1024;
    const std::string outgoing = PATTERN(size, 31);
    const std::string incoming = PATTERN(size, 32);
    CONNECTED_PAIR pair;
    std::atomic<bool> done{false};
    std::thread switcher([&] {
        for (std::int32_t mode = 0; !done.load(); mode = mode == 0 ? -1 : 0) {
            pair.object.SET_PACED(mode);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::string peer_got;
    std::thread peer_sender([&] { TESK_TEST::SEND_ALL(pair.peer, incoming); });
    std::thread peer_receiver(
        [&] { peer_got = TESK_TEST::RECEIVE_EXACTLY(pair.peer, size, 60.0); });
    // In pieces, so that puts and gets meet both modes.
    constexpr std::size_t piece = 64 * 1024;
    for (std::size_t at = 0; at < size; at += piece) {
        ASSERT_EQ(pair.object.PUT_RAW(outgoing.data() + at, piece),
                  static_cast<std::int32_t>(piece));
    }
    std::string got(size, '\0');
    for (std::size_t at = 0; at < size; at += piece) {
        auto elems = static_cast<std::int32_t>(piece);
        ASSERT_EQ(
            pair.object.GET(reinterpret_cast<std::uint8_t*>(got.data() + at), elems, 60000, 0),
            static_cast<std::int32_t>(piece));
    }
    peer_sender.join();
    peer_receiver.join();
    done.store(true);
    switcher.join();
    EXPECT_TRUE(got == incoming) << "received bytes lost or reordered across a switch";
    EXPECT_TRUE(peer_got == outgoing) << "sent bytes lost or reordered across a switch";
}

}  // namespace
