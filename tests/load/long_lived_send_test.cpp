// A long-lived busy connection: a sender keeps a few MiB queued while the peer
// reads as fast as it can, so the send queue never drains, for more bytes
// than the send indices reach: the int32 range, or under ThreadSanitizer a
// top shrunk through a seam. Every byte arrives in order and the process's
// memory follows what is queued, not what was ever sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/plain_sockets.h"
#include "support/process_figures.h"
#include "tesknet/socket.h"
#include "tesknet/socket/test-seam.h"

namespace {

#ifdef __SANITIZE_THREAD__
// 3 GiB take over a minute under ThreadSanitizer, most of it in the queue's
// moves to the front that the test exists for. Its top is shrunk instead,
// and the bytes pass it sixteen times; the other builds cross the int32
// range itself (UndefinedBehaviorSanitizer watching the arithmetic).
constexpr std::int32_t INDEX_TOP = 16 << 20;
constexpr std::int64_t TOTAL = 16ll * INDEX_TOP;
#else
constexpr std::int32_t INDEX_TOP = INT32_MAX;
constexpr std::int64_t TOTAL = 3ll << 30;
#endif
constexpr std::int32_t PIECE = 64 * 1024;
// The queue's capacity stays below twice what is pending plus one piece, well
// under the shrunk top.
constexpr std::int32_t KEEP_QUEUED = 4 << 20;

// The stream repeats with a prime period, which no run of whole pieces, send
// slices or reads spans: a lost, repeated or reordered run shifts the pattern
// and shows. Pieces are put straight from the table, so the sender's time
// goes to the library, not to making bytes.
constexpr std::int64_t PERIOD = 1000003;
const std::vector<std::uint8_t> PATTERN = [] {
    std::vector<std::uint8_t> bytes(PERIOD + PIECE);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto x = static_cast<std::uint32_t>(i % PERIOD) * 2654435761u;
        bytes[i] = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}();

std::uint8_t STREAM_BYTE(std::int64_t i) {
    return PATTERN[static_cast<std::size_t>(i % PERIOD)];
}

struct SHRUNK_SEND_TOP {
    SHRUNK_SEND_TOP() { TESK::SEAM::send_index_top.store(INDEX_TOP); }
    ~SHRUNK_SEND_TOP() { TESK::SEAM::send_index_top.store(INT32_MAX); }
};

TEST(LongLivedSend, BytesBeyondTheIndexRangeWithTheQueueNeverDrainingArriveWhole) {
    const SHRUNK_SEND_TOP top;
    TESK_TEST::CONNECTED_PAIR pair;
    // The reader's progress. The sender sleeps on `progress` while
    // KEEP_QUEUED bytes are ahead of the reader, saying so in
    // `sender_waiting`; the reader stores `received` and then, when the
    // sender waits, notifies under the mutex. Sequentially consistent
    // atomics make either the reader see the waiting sender or the sender
    // see the new count, and only a wait costs a notification.
    std::mutex progress_mutex;
    std::condition_variable progress;
    std::atomic<std::int64_t> received{0};
    std::atomic<bool> reader_ended{false};
    std::atomic<bool> sender_waiting{false};
    const auto tell_sender = [&] {
        if (!sender_waiting.load()) return;
        const std::lock_guard<std::mutex> lock(progress_mutex);
        progress.notify_one();
    };
    std::atomic<bool> intact{true};
    std::thread reader([&] {
        std::vector<std::uint8_t> chunk(1 << 20);
        std::int64_t position = 0;
        while (position < TOTAL) {
            const auto n = ::recv(pair.peer, reinterpret_cast<char*>(chunk.data()),
                                  static_cast<int>(chunk.size()), 0);
            if (n <= 0) break;
            // Spot checks keep the reader faster than the sender.
            for (std::int64_t i = 0; i < n; i += 4093) {
                if (chunk[static_cast<std::size_t>(i)] != STREAM_BYTE(position + i)) intact = false;
            }
            position += n;
            received = position;
            tell_sender();
        }
        reader_ended = true;
        tell_sender();
    });

    std::int64_t queued = 0;
    std::int64_t largest_resident = 0;
    const std::int64_t resident_at_start = TESK_TEST::RESIDENT_KIB();
    while (queued < TOTAL) {
        const auto room = [&] { return queued - received.load() <= KEEP_QUEUED || reader_ended; };
        if (!room()) {
            std::unique_lock<std::mutex> lock(progress_mutex);
            sender_waiting = true;
            progress.wait(lock, room);
            sender_waiting = false;
        }
        if (reader_ended) break;
        const std::int32_t put = pair.object.PUT_RAW(PATTERN.data() + queued % PERIOD, PIECE);
        if (put != PIECE) {
            ADD_FAILURE() << "PUT_RAW gave " << put << " at byte " << queued;
            break;
        }
        queued += PIECE;
        if ((queued & ((64 << 20) - 1)) == 0) {
            largest_resident = std::max<std::int64_t>(largest_resident, TESK_TEST::RESIDENT_KIB());
        }
    }
    // A sender that stopped short ends the stream, so that the reader ends.
    if (queued < TOTAL) pair.object.CLOSE_NOW();
    reader.join();
    EXPECT_EQ(received.load(), TOTAL);
    EXPECT_TRUE(intact.load());
    // What is queued stays near KEEP_QUEUED; the buffer may hold twice that.
    EXPECT_LT(largest_resident - resident_at_start, 64 * 1024) << "KiB";
}

}  // namespace
