// Many connections at once: 256 pairs of objects (one accepted from a
// listening object, one connected to it: over 1,000 worker threads) move
// 1 MiB each way at the same time. Every byte arrives, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/pace.h"
#include "support/plain_sockets.h"
#include "support/process_figures.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

// Every idle send worker wakes once a millisecond, so the cost grows with the
// square of the pairs; under ThreadSanitizer 256 pairs take over four minutes
// on two cores, so it runs 128 (512 worker threads).
#ifdef __SANITIZE_THREAD__
constexpr int PAIRS = 128;
#elif defined(_WIN32)
// Under Wine one server process takes every socket call of every thread:
// 256 pairs take about 100 s there, 128 pairs (512 worker threads) 17 s.
constexpr int PAIRS = 128;
#else
constexpr int PAIRS = 256;
#endif
constexpr std::int64_t BYTES_EACH_WAY = 1024 * 1024;
constexpr std::int32_t PIECE = 64 * 1024;
constexpr int MOVERS = 8;

// Byte `position` of stream `stream`: cheap, position-dependent, and
// different for every stream, so that a byte out of place or from another
// connection shows.
std::uint8_t STREAM_BYTE(std::uint32_t stream, std::int64_t position) {
    std::uint32_t x =
        stream * 0x9E3779B1u ^ static_cast<std::uint32_t>(position >> 2) * 0x85EBCA6Bu;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    return static_cast<std::uint8_t>(x >> ((position & 3) * 8));
}

void CHECKSUM(std::uint64_t& sum, const std::uint8_t* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) sum = (sum ^ bytes[i]) * 0x100000001B3ull;
}

// One direction of one pair, moved by one mover thread.
struct DIRECTION {
    TESK::SOCKET* from = nullptr;
    TESK::SOCKET* to = nullptr;
    std::uint32_t stream = 0;
    std::int64_t queued = 0;
    std::int64_t received = 0;
    std::int64_t first_wrong = -1;
    std::uint64_t sent_sum = 0xCBF29CE484222325ull;
    std::uint64_t received_sum = 0xCBF29CE484222325ull;

    bool DONE() const { return received == BYTES_EACH_WAY; }

    // Queues the next piece once the sender has little left; takes what has
    // arrived.
    void STEP(std::vector<std::uint8_t>& scratch) {
        if (queued < BYTES_EACH_WAY && from->send_end.load() - from->send_start.load() < PIECE) {
            const auto n =
                static_cast<std::int32_t>(std::min<std::int64_t>(PIECE, BYTES_EACH_WAY - queued));
            for (std::int32_t i = 0; i < n; ++i) scratch[i] = STREAM_BYTE(stream, queued + i);
            if (from->PUT_RAW(scratch.data(), n) == n) {
                CHECKSUM(sent_sum, scratch.data(), static_cast<std::size_t>(n));
                queued += n;
            }
        }
        const std::int32_t available = std::min(to->AVAILABLE(), PIECE);
        if (available > 0 && to->GET_RAW(scratch.data(), available, 0) == available) {
            for (std::int32_t i = 0; i < available; ++i) {
                if (first_wrong < 0 && scratch[i] != STREAM_BYTE(stream, received + i)) {
                    first_wrong = received + i;
                }
            }
            CHECKSUM(received_sum, scratch.data(), static_cast<std::size_t>(available));
            received += available;
        }
    }
};

TEST(LoadPairs, ManyPairsMoveOneMebibyteEachWayInOrder) {
    const auto start = std::chrono::steady_clock::now();
    TESK::SOCKET listening;
    ASSERT_EQ(listening.OPEN_SERVER(0, PAIRS), TESK::ERROR_NONE);
    const std::uint16_t port = listening.LOCAL().port;
    ASSERT_NE(port, 0);

    std::vector<std::unique_ptr<TESK::SOCKET>> clients;
    std::vector<std::unique_ptr<TESK::SOCKET>> servers;
    for (int i = 0; i < PAIRS; ++i) {
        clients.push_back(std::make_unique<TESK::SOCKET>());
        servers.push_back(std::make_unique<TESK::SOCKET>());
        ASSERT_EQ(clients.back()->OPEN_CLIENT(TESK_TEST::LOOPBACK, port), TESK::ERROR_NONE) << i;
        ASSERT_EQ(servers.back()->ACCEPT_FROM(listening, 10.0), -1) << i;
    }
    // Two workers an object, or the engine's few threads for them all.
    if (TESK_TEST::ENGINE_RUN()) {
        EXPECT_LT(TESK_TEST::PROCESS_THREADS(), 64);
    } else {
        EXPECT_GE(TESK_TEST::PROCESS_THREADS(), 4 * PAIRS);
    }

    std::vector<DIRECTION> directions(2 * PAIRS);
    for (int i = 0; i < PAIRS; ++i) {
        directions[2 * i] = {clients[i].get(), servers[i].get(), static_cast<std::uint32_t>(2 * i)};
        directions[2 * i + 1] = {servers[i].get(), clients[i].get(),
                                 static_cast<std::uint32_t>(2 * i + 1)};
    }
    std::vector<std::thread> movers;
    for (int m = 0; m < MOVERS; ++m) {
        movers.emplace_back([&, m] {
            std::vector<std::uint8_t> scratch(PIECE);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
            for (bool all_done = false; !all_done && std::chrono::steady_clock::now() < deadline;) {
                all_done = true;
                for (std::size_t d = m; d < directions.size(); d += MOVERS) {
                    if (directions[d].DONE()) continue;
                    all_done = false;
                    directions[d].STEP(scratch);
                }
                // A pass moves up to a piece per direction, far more than a
                // worker moves in a millisecond; the rest of the CPU goes to
                // the workers.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (std::thread& mover : movers) mover.join();

    for (const DIRECTION& direction : directions) {
        ASSERT_EQ(direction.received, BYTES_EACH_WAY) << "stream " << direction.stream;
        EXPECT_EQ(direction.first_wrong, -1) << "stream " << direction.stream;
        EXPECT_EQ(direction.received_sum, direction.sent_sum) << "stream " << direction.stream;
    }
    for (int i = 0; i < PAIRS; ++i) {
        EXPECT_EQ(clients[i]->IS_CLOSED(), 0) << i;
        EXPECT_EQ(servers[i]->IS_CLOSED(), 0) << i;
    }
    std::printf("%d pairs, %lld bytes each way: %.1f s\n", PAIRS,
                static_cast<long long>(BYTES_EACH_WAY), TESK_TEST::SECONDS_SINCE(start));
}

}  // namespace
