// Unpaced waiting gets that receive from the connection themselves while the
// receive worker stands aside: the bytes keep their order and datagrams their
// boundaries and senders however the two take turns, a close or a mode
// switch while a caller is inside its own receive, and time-outs and peeks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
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
using TESK_TEST::SEAM_PAUSE;
using TESK_TEST::SECONDS_SINCE;
using TESK_TEST::SEND_ALL;
using TESK_TEST::WAIT_UNTIL;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::int64_t TRANSFER_BYTES = 8 << 20;
constexpr std::int64_t BURST_BYTES = 1 << 20;
#else
constexpr std::int64_t TRANSFER_BYTES = 256 << 20;
constexpr std::int64_t BURST_BYTES = 8 << 20;
#endif

// The byte at `position` of the stream `seed` picks: a position-dependent
// sequence, so that a byte lost, doubled or moved shows where it happened.
std::uint8_t STREAM_BYTE(std::int64_t position, std::uint32_t seed) {
    std::uint64_t x = static_cast<std::uint64_t>(position) * 0x9E3779B97F4A7C15ULL + seed;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ULL;
    return static_cast<std::uint8_t>(x >> 32);
}

// Objects made while it lives start unpaced, so that no paced receive (which
// ends only when bytes arrive) holds the receive turn when a test begins.
struct STARTS_UNPACED {
    STARTS_UNPACED() { TESK::SEAM::default_paced.store(0); }
    ~STARTS_UNPACED() { TESK::SEAM::default_paced.store(before); }
    std::int32_t before = TESK::SEAM::default_paced.load();
};

// A CONNECTED_PAIR whose object is unpaced from the start.
struct UNPACED_PAIR : STARTS_UNPACED, CONNECTED_PAIR {};

// Two connected unpaced objects.
struct OBJECTS : STARTS_UNPACED {
    OBJECTS() {
        server.SET_PACED(0);
        accepted.SET_PACED(0);
        client.SET_PACED(0);
        if (server.OPEN_SERVER(TESK_TEST::LOOPBACK, 0, 1) != TESK::ERROR_NONE) return;
        const std::uint16_t port = TESK_TEST::LOCAL_PORT(server.listener.load());
        std::thread accept([&] { accepted.ACCEPT_FROM(server, 10.0); });
        connected = client.OPEN_CLIENT(TESK_TEST::LOOPBACK, port) == TESK::ERROR_NONE;
        accept.join();
        connected = connected && accepted.IS_CLOSED() == 0;
    }
    TESK::SOCKET server;
    TESK::SOCKET accepted;
    TESK::SOCKET client;
    bool connected = false;
};

// Puts the stream in 64 KiB pieces, keeping at most 1 MiB queued, until it
// is all queued or `stop` is set.
void PUT_STREAM(TESK::SOCKET& object, std::uint32_t seed, const std::atomic<bool>& stop) {
    std::vector<std::uint8_t> piece(64 << 10);
    for (std::int64_t at = 0; at < TRANSFER_BYTES && !stop.load();) {
        if (object.send_end.load() - object.send_start.load() > (1 << 20)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        std::int32_t n = static_cast<std::int32_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(piece.size()), TRANSFER_BYTES - at));
        for (std::int32_t i = 0; i < n; ++i)
            piece[static_cast<std::size_t>(i)] = STREAM_BYTE(at + i, seed);
        if (object.PUT(piece.data(), n, 0) == 0) return;
        at += n;
    }
}

// Reads the stream in bursts of typed gets of changing sizes, pausing after
// each burst until the worker has buffered past the backlog's bound, so that
// the reader's own receives and the worker's alternate. Returns the first
// position whose byte is wrong, or TRANSFER_BYTES when all arrived right.
std::int64_t READ_IN_BURSTS(TESK::SOCKET& object, std::uint32_t seed) {
    const std::int32_t sizes[] = {1, 7, 4096, 65536, 200000};
    std::vector<std::uint8_t> piece(200000);
    std::int64_t at = 0;
    std::size_t turn = 0;
    while (at < TRANSFER_BYTES) {
        const std::int64_t burst_end = std::min(TRANSFER_BYTES, at + BURST_BYTES);
        while (at < burst_end) {
            std::int32_t n = static_cast<std::int32_t>(
                std::min<std::int64_t>(sizes[turn++ % 5], burst_end - at));
            const std::int32_t want = n;
            if (object.GET(piece.data(), n, 30000, 0) != want) return at;
            for (std::int32_t i = 0; i < want; ++i) {
                if (piece[static_cast<std::size_t>(i)] != STREAM_BYTE(at + i, seed)) return at + i;
            }
            at += want;
        }
        if (at < TRANSFER_BYTES) {
            WAIT_UNTIL([&] {
                return object.AVAILABLE() >=
                       std::min<std::int64_t>(TESK::SOCKET::RECEIVE_BACKLOG_BYTES,
                                              TRANSFER_BYTES - at);
            });
        }
    }
    return at;
}

TEST(ReceiveTurn, BurstyReadersBothWaysKeepEveryByteInOrder) {
    OBJECTS objects;
    ASSERT_TRUE(objects.connected);
    std::int64_t client_got = -1;
    std::int64_t server_got = -1;
    // A reader that fails stops reading; its writer then stops too.
    std::atomic<bool> stop{false};
    std::thread to_server([&] { PUT_STREAM(objects.client, 1, stop); });
    std::thread to_client([&] { PUT_STREAM(objects.accepted, 2, stop); });
    std::thread server_reader([&] { server_got = READ_IN_BURSTS(objects.accepted, 1); });
    client_got = READ_IN_BURSTS(objects.client, 2);
    server_reader.join();
    stop.store(true);
    to_server.join();
    to_client.join();
    EXPECT_EQ(client_got, TRANSFER_BYTES);
    EXPECT_EQ(server_got, TRANSFER_BYTES);
}

// The worker stores bytes after the caller looked and before it takes the
// turn: the caller takes them instead of waiting on the connection.
TEST(ReceiveTurn, BytesStoredBeforeTheTurnAreTakenAtOnce) {
    UNPACED_PAIR pair;
    SEAM_PAUSE before_turn(POINT::READER_BEFORE_TURN);
    std::atomic<std::int32_t> result{-1};
    char got[4] = {};
    std::thread reader([&] {
        std::int32_t elems = 4;
        result = pair.object.GET(reinterpret_cast<std::uint8_t*>(got), elems, 5000, 0);
    });
    ASSERT_TRUE(before_turn.WAIT_PAUSED());
    ASSERT_TRUE(SEND_ALL(pair.peer, "abcd"));
    ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.AVAILABLE() == 4; }));
    const auto start = std::chrono::steady_clock::now();
    before_turn.RELEASE();
    reader.join();
    EXPECT_EQ(result.load(), 4);
    EXPECT_EQ(std::string(got, 4), "abcd");
    EXPECT_LT(SECONDS_SINCE(start), 4.0) << "waited on the connection with the bytes buffered";
}

// A caller inside its own receive when another thread closes: the caller is
// woken, the close waits until it has left the connection, and the bytes it
// had in hand are delivered to it, so the object reads as closed only after.
TEST(ReceiveTurn, ACloseWaitsForAndWakesAReceivingCaller) {
    struct CASE {
        const char* name;
        std::string arriving;  // before the close; the caller takes it itself
    };
    const CASE cases[] = {{"nothing arrives", ""}, {"bytes in hand", "payload"}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        UNPACED_PAIR pair;
        // The second arrival of the caller is after what it took.
        SEAM_PAUSE after_taking(POINT::READER_IN_CALL, 1);
        std::atomic<std::int32_t> result{-1};
        std::vector<std::uint8_t> got(7);
        std::thread reader([&] {
            std::int32_t elems = 7;
            result = pair.object.GET(got.data(), elems, 0, 0);
        });
        ASSERT_TRUE(WAIT_UNTIL([&] { return after_taking.ARRIVALS() >= 1; }));
        if (!c.arriving.empty()) {
            ASSERT_TRUE(SEND_ALL(pair.peer, c.arriving));
            ASSERT_TRUE(after_taking.WAIT_PAUSED());
        }
        std::thread closer([&] { pair.object.CLOSE(); });
        ASSERT_TRUE(after_taking.WAIT_PAUSED());
        const bool seen_closed = WAIT_UNTIL([&] { return pair.object.IS_CLOSED() != 0; }, 0.3);
        EXPECT_FALSE(seen_closed) << "closed while a caller was in a call on the connection";
        after_taking.RELEASE();
        closer.join();
        reader.join();
        EXPECT_NE(pair.object.IS_CLOSED(), 0);
        if (c.arriving.empty()) {
            EXPECT_EQ(result.load(), 0);
        } else {
            EXPECT_EQ(result.load(), 7);
            EXPECT_EQ(std::string(got.begin(), got.end()), c.arriving);
        }
    }
}

// The object turns paced while a caller waits in its own receive: what the
// caller takes and what the paced worker takes after it come in order.
TEST(ReceiveTurn, ASwitchToPacedWhileACallerReceivesKeepsTheOrder) {
    UNPACED_PAIR pair;
    SEAM_PAUSE counting(POINT::READER_IN_CALL, 1 << 30);
    std::atomic<std::int32_t> result{-1};
    char got[8] = {};
    std::thread reader([&] {
        std::int32_t elems = 8;
        result = pair.object.GET(reinterpret_cast<std::uint8_t*>(got), elems, 20000, 0);
    });
    ASSERT_TRUE(WAIT_UNTIL([&] { return counting.ARRIVALS() >= 1; }));
    pair.object.SET_PACED(-1);
    ASSERT_TRUE(SEND_ALL(pair.peer, "abcd"));
    ASSERT_TRUE(WAIT_UNTIL([&] { return counting.ARRIVALS() >= 2; }));
    ASSERT_TRUE(SEND_ALL(pair.peer, "efgh"));
    reader.join();
    EXPECT_EQ(result.load(), 8);
    EXPECT_EQ(std::string(got, 8), "abcdefgh");
    EXPECT_EQ(pair.object.IS_PACED(), -1);
}

// Time-outs of the typed get and the waiting peek while the caller receives
// itself: each returns once its time is up with what came, and a peek leaves
// every byte buffered (a peek never takes bytes into its own memory).
TEST(ReceiveTurn, TimedGetsAndPeeksKeepTheirMeaning) {
    struct CASE {
        const char* name;
        std::string arriving;
        std::int32_t peek;
        std::int32_t result;
        std::int32_t elems;  // after the call
        std::int32_t left;   // buffered after the call
    };
    const CASE cases[] = {
        {"nothing comes", "", 0, 0, 0, 0},
        {"half comes", "abcd", 0, 0, 4, 0},
        {"all comes", "abcdefgh", 0, 8, 8, 0},
        {"peek, half comes", "abcd", -1, 0, 0, 4},
        {"peek, all comes", "abcdefgh", -1, 8, 8, 8},
    };
    constexpr std::int32_t timeout_ms = 300;
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        UNPACED_PAIR pair;
        if (!c.arriving.empty()) {
            ASSERT_TRUE(SEND_ALL(pair.peer, c.arriving));
        }
        char got[8] = {};
        std::int32_t elems = 8;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(pair.object.GET(reinterpret_cast<std::uint8_t*>(got), elems, timeout_ms, c.peek),
                  c.result);
        const double seconds = SECONDS_SINCE(start);
        EXPECT_EQ(elems, c.elems);
        EXPECT_EQ(std::string(got, static_cast<std::size_t>(c.elems)),
                  c.arriving.substr(0, static_cast<std::size_t>(c.elems)));
        if (c.result == 0) {
            EXPECT_GE(seconds, timeout_ms / 1000.0 - 0.002);
            EXPECT_LT(seconds, 10.0);
        }
        EXPECT_TRUE(WAIT_UNTIL([&] { return pair.object.AVAILABLE() == c.left; }));
    }
}

// Datagrams from two senders while the caller's own receives and the
// worker's alternate: each GET_DATAGRAM takes exactly one, whole, with its
// sender, in the order they came.
TEST(ReceiveTurn, DatagramsKeepBoundariesAndSendersWhoeverTakesThem) {
    STARTS_UNPACED unpaced;
    TESK::SOCKET object;
    ASSERT_EQ(object.OPEN_DATAGRAM(0), TESK::ERROR_NONE);
    TESK::ADDRESS_RECORD to = object.ADDRESS();
    to.ipv4 = TESK_TEST::LOOPBACK;
    DATAGRAM_PEER senders[2];
    struct SENT {
        int sender;
        std::string bytes;
    };
    std::vector<SENT> sent;
    for (int i = 0; i < 24; ++i) {
        const std::size_t sizes[] = {0, 1, 1000, 65507};
        sent.push_back({i % 2, std::string(sizes[i % 4], static_cast<char>('a' + i))});
    }
    const auto check = [&](const SENT& expected, const std::string& message,
                           const TESK::ADDRESS_RECORD& from) {
        EXPECT_EQ(message.size(), expected.bytes.size());
        EXPECT_EQ(message, expected.bytes);
        EXPECT_EQ(from.port, senders[expected.sender].record.port);
    };
    SEAM_PAUSE counting(POINT::READER_IN_CALL, 1 << 30);
    const auto queued = [&] {
        TESK::SCOPED_LOCK lock(object.recv_mutex);
        return object.recv_datagrams.SIZE();
    };
    std::string message;
    TESK::ADDRESS_RECORD from{};
    for (std::size_t i = 0; i + 2 < sent.size(); i += 3) {
        // The worker's turn: two arrive while nobody waits, and are then
        // taken with one look each.
        for (std::size_t k = i; k < i + 2; ++k) senders[sent[k].sender].SEND(to, sent[k].bytes);
        ASSERT_TRUE(WAIT_UNTIL([&] { return queued() == 2; }));
        for (std::size_t k = i; k < i + 2; ++k) {
            ASSERT_EQ(object.GET_DATAGRAM(message, &from, -1), -1);
            check(sent[k], message, from);
        }
        // The caller's turn: it waits on the empty queue and takes the next
        // one itself.
        const int before = counting.ARRIVALS();
        std::thread later([&] {
            WAIT_UNTIL([&] { return counting.ARRIVALS() > before; });
            senders[sent[i + 2].sender].SEND(to, sent[i + 2].bytes);
        });
        ASSERT_EQ(object.GET_DATAGRAM(message, &from, 10.0), -1);
        later.join();
        check(sent[i + 2], message, from);
    }
}

}  // namespace
