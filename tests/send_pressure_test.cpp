// The send worker against peers that read slowly or not at all: its send
// never blocks, so a hold is prompt and CLOSE's linger measures bytes taken.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/loopback.h"
#include "support/plain_sockets.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

using TESK_TEST::CONNECTED_PAIR;
using TESK_TEST::SECONDS_SINCE;
using TESK_TEST::WAIT_UNTIL;

int PENDING_AT(int fd) {
    return static_cast<int>(TESK_TEST::UNREAD_BYTES(fd));
}

TEST(SendPressure, AHoldIsPromptWhileThePeerHasStoppedReading) {
    CONNECTED_PAIR pair;
    TESK_TEST::SHRINK_KERNEL_BUFFERS(pair);
    ASSERT_TRUE(pair.object.PUT_TEXT(std::string(1 << 20, 'x')));
    // The kernel's buffers are full once the peer has bytes it does not read.
    ASSERT_TRUE(WAIT_UNTIL([&] { return PENDING_AT(pair.peer) > 0; }));
    std::atomic<bool> held{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread holder([&] {
        pair.object.SET_HOLD(-1);
        held = true;
    });
    const bool prompt = WAIT_UNTIL([&] { return held.load(); }, 2.0);
    const double waited = SECONDS_SINCE(start);
    if (!held.load()) {  // let a blocked send finish, so the test cannot hang
        TESK_TEST::RECEIVE_EXACTLY(pair.peer, 1 << 20, 20.0);
    }
    holder.join();
    EXPECT_TRUE(prompt);
    EXPECT_LT(waited, 1.0);
    EXPECT_EQ(pair.object.IS_CLOSED(), 0);
    pair.object.SET_HOLD(0);
    TESK_TEST::CLOSE_FD(pair.peer);
}

TEST(SendPressure, CloseKeepsDrainingWhileASlowPeerStillReads) {
    CONNECTED_PAIR pair;
    TESK_TEST::SHRINK_KERNEL_BUFFERS(pair);
    // Over the linger at the peer's pace, and longer than one slice takes.
    constexpr std::size_t TOTAL = 200 * 1024;
    const std::string data = TESK_TEST::PATTERN(TOTAL, 7);
    ASSERT_TRUE(pair.object.PUT_TEXT(data));
    std::string received;
    std::thread reader([&] {
        // About 80 KiB/s: 4 KiB every 50 ms, until the end of the stream.
        for (;;) {
            const std::string piece = TESK_TEST::RECEIVE_EXACTLY(pair.peer, 4096, 20.0);
            received += piece;
            if (piece.size() < 4096) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    EXPECT_EQ(pair.object.CLOSE(), 0);
    reader.join();
    EXPECT_EQ(received.size(), TOTAL);
    EXPECT_TRUE(received == data);
}

}  // namespace
