// The conveniences beside the typed transfers: char arrays, literal counts,
// spans, string views, and DISCARD.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

using TESK_TEST::CONNECTED_PAIR;
using TESK_TEST::RECEIVE_EXACTLY;
using TESK_TEST::SEND_ALL;
using TESK_TEST::WAIT_UNTIL;

// Each put is queued whole and answers -1, whichever overload takes it. The stream keeps no
// boundaries between puts, so the peer can check them all with one read of the joined bytes, which
// also proves their order.
TEST(Conveniences, PutsFromCharArraysViewsAndSpans) {
    CONNECTED_PAIR pair;
    std::string text = "chars";
    EXPECT_EQ(pair.object.PUT(text.data(), 5, 0), -1);
    EXPECT_EQ(pair.object.PUT_TEXT(std::string_view("view!")), -1);
    EXPECT_EQ(pair.object.PUT_TEXT("const"), -1);
#if defined(TESKNET_HAS_SPAN)
    const std::vector<std::uint8_t> bytes = {'s', 'p', 'a', 'n'};
    EXPECT_EQ(pair.object.PUT(bytes, 0), -1);
    // A span put counts elements but sends bytes: this single 16-bit element goes out as two, 0x41
    // then 0x42.
    const std::array<std::uint16_t, 1> wide = {0x4241};  // "AB" little-endian
    EXPECT_EQ(pair.object.PUT(wide, 0), -1);
    // 5 + 5 + 5 + 4 + 2 bytes; without the two span puts only the first 15 remain.
    EXPECT_EQ(RECEIVE_EXACTLY(pair.peer, 21), "charsview!constspanAB");
#else
    EXPECT_EQ(RECEIVE_EXACTLY(pair.peer, 15), "charsview!const");
#endif
}

// The three gets share one ten-byte run, so each must start where the one before it stopped:
// "abcd", then "ef", then "ghij".
TEST(Conveniences, GetsIntoCharArraysWithLiteralCountsAndSpans) {
    CONNECTED_PAIR pair;
    ASSERT_TRUE(SEND_ALL(pair.peer, "abcdefghij"));
    char buffer[4] = {};
    EXPECT_EQ(pair.object.GET(buffer, 4, 10000, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    std::uint8_t raw[2] = {};
    EXPECT_EQ(pair.object.GET(raw, 2, 10000, 0), 2);
    EXPECT_EQ(raw[0], 'e');
#if defined(TESKNET_HAS_SPAN)
    // Sized to what is left, 10 - 4 - 2 = 4; the span supplies the count that the array overloads
    // take as an argument.
    std::vector<std::uint8_t> rest(4);
    EXPECT_EQ(pair.object.GET(std::span<std::uint8_t>(rest), 10000, 0), 4);
    EXPECT_EQ(std::string(rest.begin(), rest.end()), "ghij");
#endif
}

TEST(Conveniences, DiscardEmptiesBothBuffers) {
    CONNECTED_PAIR pair;
    ASSERT_TRUE(SEND_ALL(pair.peer, "stale"));
    // All five bytes must be in the object's buffer before DISCARD. Any still on their way would
    // arrive after it and stand in front of "new".
    ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.AVAILABLE() == 5; }));
    // The hold keeps "unsent" in the send queue; otherwise it could be gone before DISCARD has
    // anything to drop.
    pair.object.SET_HOLD(-1);
    ASSERT_EQ(pair.object.PUT_TEXT("unsent"), -1);
    pair.object.DISCARD();
    EXPECT_EQ(pair.object.AVAILABLE(), 0);
    EXPECT_EQ(pair.object.SEND_QUEUED(), 0);
    pair.object.SET_HOLD(0);
    ASSERT_EQ(pair.object.PUT_TEXT("fresh"), -1);
    // Had "unsent" survived, the peer's first five bytes would be "unsen".
    EXPECT_EQ(RECEIVE_EXACTLY(pair.peer, 5), "fresh");
    ASSERT_TRUE(SEND_ALL(pair.peer, "new\n"));
    std::string line;
    // In the same way a surviving "stale" would make this line "stalenew". The newline ends the
    // line but is not part of it.
    EXPECT_EQ(pair.object.GET_LINE(line, 10.0), TESK::SOCKET::LINE_TAKEN);
    EXPECT_EQ(line, "new");
}

}  // namespace
