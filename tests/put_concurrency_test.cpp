// Puts from several threads at once: every put call's bytes reach the peer in
// one piece, whatever the other threads put meanwhile, with or without a
// send limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "tesknet/socket.h"

namespace {

using TESK_TEST::CONNECTED_PAIR;
using TESK_TEST::RECEIVE_EXACTLY;

// Runs `body(t)` on `threads` threads at once and joins them.
template <typename BODY>
void ON_THREADS(int threads, BODY body) {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) running.emplace_back(body, t);
    for (std::thread& thread : running) thread.join();
}

// Line i of thread t: its tag, its number and a tail long enough that a
// line from another thread falling inside it shows.
std::string LINE(int t, int i) {
    return std::string(1, static_cast<char>('A' + t)) + std::to_string(i) + ":" +
           std::string(static_cast<std::size_t>(i % 23), static_cast<char>('a' + t));
}

TEST(ConcurrentPuts, LinesFromTwoThreadsArriveWhole) {
    constexpr int THREADS = 2;
    constexpr int LINES = 20000;
    CONNECTED_PAIR pair;
    std::size_t total = 0;
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < LINES; ++i) total += LINE(t, i).size() + 2;
    }
    ON_THREADS(THREADS, [&](int t) {
        for (int i = 0; i < LINES; ++i) pair.object.PUT_LINE(LINE(t, i));
    });
    const std::string stream = RECEIVE_EXACTLY(pair.peer, total, 30.0);
    ASSERT_EQ(stream.size(), total);

    int next[THREADS] = {};
    int malformed = 0;
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::size_t end = stream.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = stream.substr(at, end - at);
        at = end + 2;
        const int t = line.empty() ? -1 : line[0] - 'A';
        if (t < 0 || t >= THREADS || line != LINE(t, next[t])) {
            ++malformed;
            continue;
        }
        ++next[t];
    }
    EXPECT_EQ(malformed, 0);
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(next[t], LINES) << "thread " << t;
}

TEST(ConcurrentPuts, StringArraysFromTwoThreadsArriveWhole) {
    constexpr int THREADS = 2;
    constexpr int ARRAYS = 5000;
    constexpr std::int32_t STRINGS = 3;
    CONNECTED_PAIR pair;
    // Array i of thread t: its line, then two strings that name it again.
    auto array_of = [](int t, int i) {
        return std::vector<std::string>{LINE(t, i), std::string(7, static_cast<char>('a' + t)),
                                        std::to_string(i)};
    };
    std::size_t total = 0;
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < ARRAYS; ++i) {
            for (const std::string& s : array_of(t, i)) total += 4 + s.size();
        }
    }
    ON_THREADS(THREADS, [&](int t) {
        for (int i = 0; i < ARRAYS; ++i) {
            const std::vector<std::string> strings = array_of(t, i);
            pair.object.PUT(strings.data(), STRINGS, 0);
        }
    });
    const std::string stream = RECEIVE_EXACTLY(pair.peer, total, 30.0);
    ASSERT_EQ(stream.size(), total);

    std::vector<std::string> parsed;
    for (std::size_t at = 0; at < stream.size();) {
        ASSERT_LE(at + 4, stream.size());
        std::int32_t length = 0;
        std::memcpy(&length, stream.data() + at, 4);
        ASSERT_GE(length, 0);
        ASSERT_LE(at + 4 + static_cast<std::size_t>(length), stream.size()) << "at " << at;
        parsed.push_back(stream.substr(at + 4, static_cast<std::size_t>(length)));
        at += 4 + static_cast<std::size_t>(length);
    }
    ASSERT_EQ(parsed.size(), static_cast<std::size_t>(THREADS * ARRAYS * STRINGS));
    int next[THREADS] = {};
    int broken = 0;
    for (std::size_t k = 0; k < parsed.size(); k += STRINGS) {
        const int t = parsed[k].empty() ? -1 : parsed[k][0] - 'A';
        if (t < 0 || t >= THREADS ||
            std::vector<std::string>(parsed.begin() + static_cast<std::ptrdiff_t>(k),
                                     parsed.begin() + static_cast<std::ptrdiff_t>(k) + STRINGS) !=
                array_of(t, next[t])) {
            ++broken;
            continue;
        }
        ++next[t];
    }
    EXPECT_EQ(broken, 0);
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(next[t], ARRAYS) << "thread " << t;
}

// 256,000 bytes at 128 KiB/s: a burst of 128 KiB, then about a second of
// waits for the limiter, during which the other threads' puts wait too.
TEST(ConcurrentPuts, TypedBlocksUnderASendLimitArriveWhole) {
    constexpr int THREADS = 4;
    constexpr int BLOCKS = 8;
    constexpr std::int32_t ELEMENTS = 1000;  // 8,000 bytes
    constexpr std::size_t BLOCK_BYTES = ELEMENTS * sizeof(std::int64_t);
    CONNECTED_PAIR pair;
    pair.object.SET_SEND_LIMIT(128.0);
    ON_THREADS(THREADS, [&](int t) {
        for (int b = 0; b < BLOCKS; ++b) {
            const std::vector<std::int64_t> block(ELEMENTS, 1000 * t + b + 1);
            EXPECT_EQ(pair.object.PUT(block.data(), ELEMENTS, 0), -1);
        }
    });
    const std::size_t total = THREADS * BLOCKS * BLOCK_BYTES;
    const std::string stream = RECEIVE_EXACTLY(pair.peer, total, 30.0);
    ASSERT_EQ(stream.size(), total);

    std::set<std::int64_t> seen;
    int split = 0;
    for (std::size_t at = 0; at < total; at += BLOCK_BYTES) {
        std::vector<std::int64_t> block(ELEMENTS);
        std::memcpy(block.data(), stream.data() + at, BLOCK_BYTES);
        if (std::vector<std::int64_t>(ELEMENTS, block[0]) != block) {
            ++split;
            continue;
        }
        seen.insert(block[0]);
    }
    EXPECT_EQ(split, 0);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * BLOCKS));
}

}  // namespace
