// A long-lived busy connection: a sender keeps a few MiB queued while the peer
// reads as fast as it can, so the send queue never drains, for more bytes
// than the int32 range counts. Every byte arrives in order and the process's
// memory follows what is queued, not what was ever sent.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "tesknet/socket.h"

namespace {

constexpr std::int64_t TOTAL = 3ll << 30;
constexpr std::int32_t PIECE = 64 * 1024;
constexpr std::int32_t KEEP_QUEUED = 4 << 20;

// Byte i of the stream: position-dependent, so a lost or repeated piece shows.
std::uint8_t STREAM_BYTE(std::int64_t i) {
    return static_cast<std::uint8_t>((i * 131) ^ (i >> 17));
}

std::int64_t RESIDENT_KIB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
    }
    return -1;
}

TEST(LongLivedSend, ThreeGibibytesWithTheQueueNeverDrainingArriveWhole) {
    TESK_TEST::CONNECTED_PAIR pair;
    std::atomic<std::int64_t> received{0};
    std::atomic<bool> intact{true};
    std::thread reader([&] {
        std::vector<std::uint8_t> chunk(1 << 20);
        std::int64_t position = 0;
        while (position < TOTAL) {
            const ssize_t n = ::recv(pair.peer, chunk.data(), chunk.size(), 0);
            if (n <= 0) break;
            // Spot checks keep the reader faster than the sender.
            for (ssize_t i = 0; i < n; i += 4093) {
                if (chunk[static_cast<std::size_t>(i)] != STREAM_BYTE(position + i)) intact = false;
            }
            position += n;
            received = position;
        }
    });

    std::vector<std::uint8_t> piece(PIECE);
    std::int64_t queued = 0;
    std::int64_t largest_resident = 0;
    const std::int64_t resident_at_start = RESIDENT_KIB();
    while (queued < TOTAL) {
        if (queued - received.load() > KEEP_QUEUED) {
            std::this_thread::yield();
            continue;
        }
        for (std::int32_t i = 0; i < PIECE; ++i) piece[i] = STREAM_BYTE(queued + i);
        ASSERT_EQ(pair.object.PUT_RAW(piece.data(), PIECE), PIECE) << "at byte " << queued;
        queued += PIECE;
        if ((queued & ((256 << 20) - 1)) == 0) {
            largest_resident = std::max(largest_resident, RESIDENT_KIB());
        }
    }
    reader.join();
    EXPECT_EQ(received.load(), TOTAL);
    EXPECT_TRUE(intact.load());
    // What is queued stays near KEEP_QUEUED; the buffer may hold twice that.
    EXPECT_LT(largest_resident - resident_at_start, 64 * 1024) << "KiB";
}

}  // namespace
