// Datagram queues at their edges: stream runs longer than one datagram, sends
// the system refuses, cycles that can move nothing, and unread empty datagrams
// against the unpaced backlog bound.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <string>

#include "support/loopback.h"
#include "support/pace.h"
#include "support/plain_sockets.h"
#include "support/seam-pause.h"
#include "support/wait.h"
#include "tesknet/platform/platform.h"
#include "tesknet/socket.h"

namespace {

using TESK::PLATFORM::MAX_DATAGRAM;
using TESK_TEST::LOOPBACK;
using TESK_TEST::PATTERN;
using TESK_TEST::WAIT_UNTIL;

// The object's own endpoint on 127.0.0.1, for a peer to send to.
TESK::ADDRESS_RECORD LOOPBACK_ENDPOINT(TESK::SOCKET& object) {
    TESK::ADDRESS_RECORD local{};
    EXPECT_EQ(TESK::LOCAL_ENDPOINT(object.handle.load(), local), -1);
    return *TESK::NEW_ADDRESS(LOOPBACK, ntohs(local.port));
}

std::size_t DATAGRAMS_QUEUED(TESK::SOCKET& object) {
    std::lock_guard<std::mutex> lock(object.recv_mutex);
    return object.recv_datagrams.SIZE();
}

// Stream puts keep no boundaries: a run longer than the largest datagram goes
// as datagrams of at most that size, in order, and the datagram queued
// behind it still goes alone; nothing is dropped and nothing closes.
TEST(DatagramEdges, LongStreamRunsGoAsSeveralDatagrams) {
    struct CASE {
        const char* what;
        std::int32_t kind;
        std::int32_t puts;  // of `size` bytes each
        std::int32_t size;
    };
    for (const CASE& c : {CASE{"kind 2, one put of 70000", 2, 1, 70000},
                          CASE{"kind 1, two puts of 40000", 1, 2, 40000}}) {
        TESK_TEST::DATAGRAM_PEER peer;
        TESK::SOCKET object;
        if (c.kind == 2) {
            ASSERT_EQ(object.OPEN_DATAGRAM(0), TESK::ERROR_NONE) << c.what;
            object.SET_DESTINATION(peer.record);
        } else {
            ASSERT_EQ(object.OPEN_DATAGRAM_PEER(LOOPBACK, ntohs(peer.record.port)),
                      TESK::ERROR_NONE)
                << c.what;
        }
        const std::string bytes = PATTERN(static_cast<std::size_t>(c.puts * c.size), 7);
        object.SET_HOLD(-1);
        for (std::int32_t i = 0; i < c.puts; ++i) {
            ASSERT_EQ(object.PUT_RAW(bytes.data() + i * c.size, c.size), c.size) << c.what;
        }
        ASSERT_EQ(object.PUT_DATAGRAM("behind", 6), -1) << c.what;
        object.SET_HOLD(0);
        const auto first = peer.RECEIVE();
        const auto second = peer.RECEIVE();
        ASSERT_TRUE(first && second) << c.what;
        EXPECT_EQ(first->size(), static_cast<std::size_t>(MAX_DATAGRAM)) << c.what;
        EXPECT_EQ(*first + *second, bytes) << c.what;
        EXPECT_EQ(peer.RECEIVE(), std::optional<std::string>("behind")) << c.what;
        EXPECT_EQ(object.IS_CLOSED(), 0) << c.what;
    }
}

// A datagram the system refuses (a foreign address family) is dropped and
// counted; those behind it go, and CLOSE finds nothing to linger for. A
// destination of port 0 is refused before anything is queued.
TEST(DatagramEdges, RefusedDatagramIsDroppedAndTheQueueGoesOn) {
    TESK_TEST::DATAGRAM_PEER peer;
    TESK::SOCKET object;
    ASSERT_EQ(object.OPEN_DATAGRAM(0), TESK::ERROR_NONE);
    TESK::ADDRESS_RECORD no_port = peer.record;
    no_port.port = 0;
    object.SET_DESTINATION(no_port);
    EXPECT_EQ(object.PUT_DATAGRAM("nowhere", 7), 0);
    TESK::ADDRESS_RECORD foreign = peer.record;
    foreign.family = 0xBEEF;

    object.SET_HOLD(-1);
    object.SET_DESTINATION(foreign);
    ASSERT_EQ(object.PUT_DATAGRAM("refused", 7), -1);
    object.SET_DESTINATION(peer.record);
    ASSERT_EQ(object.PUT_DATAGRAM("after", 5), -1);
    object.SET_HOLD(0);
    EXPECT_EQ(peer.RECEIVE(), std::optional<std::string>("after"));
    EXPECT_TRUE(WAIT_UNTIL([&] { return object.SENDS_REFUSED() == 1; }));
    EXPECT_EQ(object.ERROR_DETAIL().rfind("1 datagram refused by the system and dropped", 0), 0u)
        << object.ERROR_DETAIL();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(object.CLOSE(), 0);
    EXPECT_LT(TESK_TEST::SECONDS_SINCE(start), TESK::SOCKET::CLOSE_LINGER_SECONDS / 2);
}

// Near the top of the receive indices the worker keeps room for a whole
// datagram, not only for a stream's chunk: with the top shrunk (a seam), the
// unread datagrams never reach past it, and every one arrives once read.
TEST(DatagramEdges, ReceiveIndicesKeepRoomForAWholeDatagram) {
    constexpr std::int32_t TOP = 200000;
    constexpr std::size_t SIZE = 60000;
    struct SHRUNK_TOP {
        SHRUNK_TOP() { TESK::SEAM::receive_index_top.store(TOP); }
        ~SHRUNK_TOP() { TESK::SEAM::receive_index_top.store(INT_MAX); }
    } const shrunk;
    TESK_TEST::DATAGRAM_PEER peer;
    TESK::SOCKET object;
    ASSERT_EQ(object.OPEN_DATAGRAM(0), TESK::ERROR_NONE);
    const TESK::ADDRESS_RECORD to = LOOPBACK_ENDPOINT(object);
    // Three, then the one that would pass the top, once the kernel's
    // buffer has room for it.
    for (unsigned i = 0; i < 3; ++i) peer.SEND(to, PATTERN(SIZE, 20 + i));
    ASSERT_TRUE(WAIT_UNTIL([&] { return object.AVAILABLE() >= 3 * static_cast<int>(SIZE); }));
    peer.SEND(to, PATTERN(SIZE, 23));
    EXPECT_FALSE(WAIT_UNTIL([&] { return object.recv_end.load() > TOP; }, 0.3))
        << object.recv_end.load();
    for (unsigned i = 0; i < 4; ++i) {
        std::string message;
        ASSERT_EQ(object.GET_DATAGRAM(message, nullptr, 10.0), -1) << i;
        EXPECT_TRUE(message == PATTERN(SIZE, 20 + i)) << i;
    }
}

// Unpaced, a kind-2 cycle with stream bytes and no destination waits for a
// change instead of spinning, and a destination set later sends them at once.
TEST(DatagramEdges, UnpacedBytesWithoutADestinationWaitForOne) {
    if (TESK_TEST::UNPACED_RUN()) GTEST_SKIP() << "sets the mode itself";
    TESK_TEST::DATAGRAM_PEER peer;
    TESK::SOCKET object;
    object.SET_PACED(0);
    ASSERT_EQ(object.OPEN_DATAGRAM(0), TESK::ERROR_NONE);
    {
        // Counts the send worker's cycles that reach the connection.
        TESK_TEST::SEAM_PAUSE cycles(TESK::SEAM::POINT::SEND_BEFORE_ENTER, INT_MAX);
        ASSERT_EQ(object.PUT_RAW("waiting", 7), 7);
        EXPECT_FALSE(WAIT_UNTIL([&] { return cycles.ARRIVALS() > 100; }, 0.3))
            << cycles.ARRIVALS() << " cycles";
    }
    object.SET_DESTINATION(peer.record);
    EXPECT_EQ(peer.RECEIVE(), std::optional<std::string>("waiting"));
}

// Unpaced, unread empty datagrams count against the backlog bound, so the
// receive worker stops taking them; once read, it takes again.
TEST(DatagramEdges, UnpacedEmptyDatagramsAreBoundedToo) {
    if (TESK_TEST::UNPACED_RUN()) GTEST_SKIP() << "sets the mode itself";
    constexpr std::size_t BOUND =
        TESK::SOCKET::RECEIVE_BACKLOG_BYTES / TESK::RECEIVED_DATAGRAMS::ENTRY_BYTES;
    TESK_TEST::DATAGRAM_PEER peer;
    TESK::SOCKET object;
    object.SET_PACED(0);
    ASSERT_EQ(object.OPEN_DATAGRAM(0), TESK::ERROR_NONE);
    const TESK::ADDRESS_RECORD to = LOOPBACK_ENDPOINT(object);
    // In batches the kernel's buffer can hold, each taken before the next.
    constexpr std::size_t BATCH = 100;
    std::size_t sent = 0;
    for (; sent < BOUND + 20 * BATCH; sent += BATCH) {
        for (std::size_t i = 0; i < BATCH; ++i) peer.SEND(to, "");
        WAIT_UNTIL([&] {
            const std::size_t queued = DATAGRAMS_QUEUED(object);
            return queued >= sent + BATCH || queued >= BOUND;
        });
    }
    EXPECT_LE(DATAGRAMS_QUEUED(object), BOUND + 1);
    EXPECT_EQ(object.AVAILABLE(), 0);

    std::string message = "unchanged";
    std::size_t read = 0;
    while (object.GET_DATAGRAM(message, nullptr, -1) == -1) ++read;
    EXPECT_GE(read, BOUND);
    EXPECT_EQ(message, "");
    peer.SEND(to, "more");
    ASSERT_EQ(object.GET_DATAGRAM(message, nullptr, 10.0), -1);
}

}  // namespace
