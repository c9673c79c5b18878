// The buffers under memory pressure: whatever growth the allocator refuses,
// the unread bytes stay intact and in order, or the connection is closed with
// them intact; and a put the send buffer cannot take says so.
//
// The test puts its own realloc in front of the C library's (the sanitizers'
// when they are built in); once armed it refuses every request that would
// grow a block beyond its current size and grants every other one.
#ifdef _WIN32
#include <gtest/gtest.h>

namespace {

TEST(SendGrowthPressure, APutThatCannotBeQueuedReturnsFalse) {
    GTEST_SKIP() << "POSIX only: interposes the C library's realloc, which a static Windows build "
                    "cannot replace";
}

TEST(ReceiveGrowthPressure, RefusedGrowthKeepsShiftedUnreadBytesIntact) {
    GTEST_SKIP() << "POSIX only: interposes the C library's realloc, which a static Windows build "
                    "cannot replace";
}

}  // namespace
#else
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "support/loopback.h"
#include "support/pace.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

// Accessed through the atomic built-ins, which stay inline in realloc below.
bool refusing_growth = false;
int growths_refused = 0;

void SET_REFUSING(bool refusing) {
    __atomic_store_n(&refusing_growth, refusing, __ATOMIC_SEQ_CST);
}
int REFUSED() {
    return __atomic_load_n(&growths_refused, __ATOMIC_SEQ_CST);
}

}  // namespace

// Not instrumented: the thread sanitizer calls realloc while it sets a new
// thread up, before it could record this function's entry.
extern "C" __attribute__((no_sanitize("thread"))) void* realloc(void* block, size_t size) {
    using REALLOC = void* (*)(void*, size_t);
    static REALLOC real = nullptr;  // every thread that sets it sets the same value
    if (real == nullptr) real = reinterpret_cast<REALLOC>(::dlsym(RTLD_NEXT, "realloc"));
    if (__atomic_load_n(&refusing_growth, __ATOMIC_SEQ_CST) && block != nullptr &&
        size > ::malloc_usable_size(block)) {
        __atomic_fetch_add(&growths_refused, 1, __ATOMIC_SEQ_CST);
        errno = ENOMEM;
        return nullptr;
    }
    return real(block, size);
}

namespace {

// A put the send buffer cannot take says so and queues nothing, so the peer
// never misses bytes that were reported as queued; nor does it send any part
// of itself (an unpaced put with the connection free would otherwise hand
// the first bytes of the line over itself), so no line is cut.
TEST(SendGrowthPressure, APutThatCannotBeQueuedReturnsFalse) {
    for (const bool held : {true, false}) {
        TESK_TEST::CONNECTED_PAIR pair;
        if (held) pair.object.SET_HOLD(-1);
        const std::string big(1 << 20, 'b');
        SET_REFUSING(true);
        const std::int32_t line = pair.object.PUT_LINE(big);
        const std::int32_t text = pair.object.PUT_TEXT(big);
        SET_REFUSING(false);
        EXPECT_EQ(line, 0) << "held " << held;
        EXPECT_EQ(text, 0) << "held " << held;
        EXPECT_GT(REFUSED(), 0);
        EXPECT_EQ(pair.object.send_end.load() - pair.object.send_start.load(), 0);
        ASSERT_EQ(pair.object.PUT_LINE("after"), -1);
        pair.object.SET_HOLD(0);
        EXPECT_EQ(TESK_TEST::RECEIVE_EXACTLY(pair.peer, 7), "after\r\n") << "held " << held;
    }
}

// A backlog that the reader has partly taken leaves the unread bytes behind
// the block's front (a pointer shift); the growth that follows is refused at
// three times the capacity and granted only as a shrink to the capacity.
TEST(ReceiveGrowthPressure, RefusedGrowthKeepsShiftedUnreadBytesIntact) {
    TESK_TEST_PACED_ONLY();  // the paced buffer's growth rule
    constexpr std::size_t BACKLOG = 64 * 1024;
    constexpr std::size_t TAKEN = 60 * 1024;
    constexpr std::size_t PIECE = 1024;
    constexpr std::size_t MOST = 1024 * 1024;
    constexpr int PIECES_AFTER_REFUSAL = 4;
    const std::string stream = TESK_TEST::PATTERN(MOST, 7);

    TESK_TEST::CONNECTED_PAIR pair;
    std::size_t sent = 0;
    auto send_piece = [&](std::size_t size) {
        ASSERT_TRUE(TESK_TEST::SEND_ALL(pair.peer, stream.substr(sent, size)));
        sent += size;
    };
    auto wait_for_sent = [&] {
        return TESK_TEST::WAIT_UNTIL(
            [&] { return pair.object.AVAILABLE() == static_cast<std::int32_t>(sent - TAKEN); });
    };

    send_piece(BACKLOG);
    ASSERT_TRUE(TESK_TEST::WAIT_UNTIL(
        [&] { return pair.object.AVAILABLE() == static_cast<std::int32_t>(BACKLOG); }));
    std::string taken(TAKEN, '\0');
    ASSERT_EQ(pair.object.GET_RAW(taken.data(), static_cast<std::int32_t>(TAKEN), 0),
              static_cast<std::int32_t>(TAKEN));
    ASSERT_EQ(taken, stream.substr(0, TAKEN));
    send_piece(PIECE);  // stored behind a shift of the taken bytes
    ASSERT_TRUE(wait_for_sent());

    SET_REFUSING(true);
    int pieces_after_refusal = 0;
    while (pieces_after_refusal < PIECES_AFTER_REFUSAL && sent + PIECE <= MOST) {
        send_piece(PIECE);
        const bool arrived = wait_for_sent();
        if (!arrived) break;
        if (REFUSED() > 0) ++pieces_after_refusal;
    }
    SET_REFUSING(false);
    ASSERT_GT(REFUSED(), 0) << "no growth was refused: the fixture missed the path";
    EXPECT_EQ(pair.object.IS_CLOSED(), 0) << "a growth the block had room for closed the stream";

    const std::int32_t unread = pair.object.AVAILABLE();
    ASSERT_EQ(unread, static_cast<std::int32_t>(sent - TAKEN));
    std::string rest(static_cast<std::size_t>(unread), '\0');
    ASSERT_EQ(pair.object.GET_RAW(rest.data(), unread, 0), unread);
    EXPECT_TRUE(rest == stream.substr(TAKEN, sent - TAKEN))
        << "the unread bytes changed under a refused growth";
}

}  // namespace
#endif
