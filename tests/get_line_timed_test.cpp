// The timed GET_LINE and GET_UNTIL: line ends, the outcomes they tell apart,
// the line limit, and their time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

using TESK::SOCKET;
using TESK_TEST::CONNECTED_PAIR;
using TESK_TEST::SECONDS_SINCE;
using TESK_TEST::SEND_ALL;
using TESK_TEST::WAIT_UNTIL;

using OUTCOME = std::pair<std::int32_t, std::string>;

// The text is the value read_all puts in the string before each call, so the pair matches only
// when the end of the stream leaves the caller's string alone.
const OUTCOME ENDED{SOCKET::LINE_ENDED, "untouched"};

OUTCOME LINE(const std::string& text) {
    return {SOCKET::LINE_TAKEN, text};
}
// `start` is the part that is handed over, as long as the limit. With a limit of 8,
// "0123456789abc" gives "01234567"; "89abc" is dropped, and the next outcome is the line after it.
OUTCOME TOO_LONG(const std::string& start) {
    return {SOCKET::LINE_TOO_LONG, start};
}

// Each arrival is sent and buffered before the lines it completes are read,
// so a line split across arrivals is looked at in pieces.
TEST(TimedGetLine, LineEndsOutcomesAndTheLimit) {
    struct CASE {
        const char* name;
        std::vector<std::string> arrivals;
        bool peer_closes;
        std::int32_t limit;
        std::vector<OUTCOME> expected;
    };
    // A limit of 0 stands for "set none". Strings that hold a NUL pass their length, because a
    // literal alone would end at the first NUL.
    const CASE cases[] = {
        {"CR LF", {"one\r\ntwo\r\n"}, false, 0, {LINE("one"), LINE("two")}},
        {"bare LF", {"one\ntwo\n"}, false, 0, {LINE("one"), LINE("two")}},
        {"CR alone inside a line", {"a\rb\r\n"}, false, 0, {LINE("a\rb")}},
        {"split across arrivals", {"ab", "c\r", "\nd", "e\n"}, false, 0, {LINE("abc"), LINE("de")}},
        {"empty lines", {"\n\r\n\n"}, false, 0, {LINE(""), LINE(""), LINE("")}},
        {"a NUL byte", {std::string("a\0b\n", 4)}, false, 0, {LINE(std::string("a\0b", 3))}},
        {"over-long line, then a good one",
         {"0123456789abc\nok\n"},
         false,
         8,
         {TOO_LONG("01234567"), LINE("ok")}},
        {"over-long line arriving in pieces",
         {"0123456789", "abcdef", "gh\nok\n"},
         false,
         8,
         {TOO_LONG("01234567"), LINE("ok")}},
        {"a line of exactly the limit", {"01234567\n"}, false, 8, {LINE("01234567")}},
        {"end after a line end", {"last\n"}, true, 0, {LINE("last"), ENDED}},
        {"end without a line end", {"last"}, true, 0, {LINE("last"), ENDED}},
        {"end inside an over-long line", {"0123456789"}, true, 4, {TOO_LONG("0123"), ENDED}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        CONNECTED_PAIR pair;
        if (c.limit > 0) pair.object.SET_LINE_LIMIT(c.limit);
        std::vector<OUTCOME> got;
        // Takes lines until a time-out or the end. The end is recorded in `got` and so has to
        // stand in `expected`; a time-out is not, it only means that the buffered bytes complete
        // no further line.
        const auto read_all = [&] {
            for (;;) {
                std::string line = "untouched";
                // The time-out must be above 0: with 0 the call would wait without limit once the
                // complete lines are used up.
                const std::int32_t outcome = pair.object.GET_LINE(line, 0.05);
                if (outcome == SOCKET::LINE_TIMED_OUT) {
                    EXPECT_EQ(line, "untouched");
                    return;
                }
                got.emplace_back(outcome, line);
                if (outcome == SOCKET::LINE_ENDED) return;
            }
        };
        for (const std::string& arrival : c.arrivals) {
            // A line's start may still be buffered from the arrival before, so the wait is for
            // growth, not for a total. In the split case "ab" stays, `before` is 2 for "c\r", and
            // the wait ends at 4.
            const std::int32_t before = pair.object.AVAILABLE();
            ASSERT_TRUE(SEND_ALL(pair.peer, arrival));
            ASSERT_TRUE(WAIT_UNTIL([&] {
                return pair.object.AVAILABLE() ==
                       before + static_cast<std::int32_t>(arrival.size());
            }));
            read_all();
        }
        if (c.peer_closes) {
            TESK_TEST::CLOSE_FD(pair.peer);
            // The object must have noticed the close first. Otherwise the last read could time
            // out, and read_all would return without ENDED.
            ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.IS_CLOSED() != 0; }));
            read_all();
        }
        EXPECT_EQ(got, c.expected);
    }
}

// A time-out takes nothing: a line's start stays buffered for the next call.
TEST(TimedGetLine, ATimeOutLeavesAPartialLineBuffered) {
    CONNECTED_PAIR pair;
    ASSERT_TRUE(SEND_ALL(pair.peer, "half"));
    // With all four bytes buffered, the time-out below is one that met a partial line, not an
    // empty buffer.
    ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.AVAILABLE() == 4; }));
    std::string line = "untouched";
    EXPECT_EQ(pair.object.GET_LINE(line, 0.05), SOCKET::LINE_TIMED_OUT);
    EXPECT_EQ(line, "untouched");
    EXPECT_EQ(pair.object.AVAILABLE(), 4);
    ASSERT_TRUE(SEND_ALL(pair.peer, " and half\r\n"));
    // No wait for the second arrival is needed: the call itself waits, and the 10 seconds are only
    // a ceiling.
    EXPECT_EQ(pair.object.GET_LINE(line, 10.0), SOCKET::LINE_TAKEN);
    EXPECT_EQ(line, "half and half");
}

// Negative, NaN and minus infinity give a time-out without a real wait, while 0.05 must be waited
// out in full. The upper bounds are wide to leave room for a slow machine.
TEST(TimedGetLine, TimeOuts) {
    struct CASE {
        double timeout;
        double least_seconds;
        double most_seconds;
    };
    const CASE cases[] = {
        {-1.0, 0.0, 0.5},
        {std::nan(""), 0.0, 0.5},
        {-std::numeric_limits<double>::infinity(), 0.0, 0.5},
        {0.05, 0.05, 5.0},
    };
    // One connection serves all cases, since nothing is ever sent on it and a time-out changes
    // nothing.
    CONNECTED_PAIR pair;
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.timeout);
        const auto start = std::chrono::steady_clock::now();
        std::string line;
        EXPECT_EQ(pair.object.GET_LINE(line, c.timeout), SOCKET::LINE_TIMED_OUT);
        EXPECT_GE(SECONDS_SINCE(start), c.least_seconds);
        EXPECT_LE(SECONDS_SINCE(start), c.most_seconds);
    }
}

// Waits without limit (0, +infinity) and a long one end with the line that
// arrives during them, well before any deadline.
TEST(TimedGetLine, ALineArrivingDuringTheWaitEndsIt) {
    for (const double timeout : {0.0, std::numeric_limits<double>::infinity(), 30.0}) {
        SCOPED_TRACE(timeout);
        CONNECTED_PAIR pair;
        std::string line;
        // Starts as a failure value, so only a call that really took a line can pass.
        std::int32_t outcome = SOCKET::LINE_TIMED_OUT;
        std::thread reader([&] { outcome = pair.object.GET_LINE(line, timeout); });
        // The line may arrive before the reader has begun to wait; it is then found in the buffer,
        // and the outcome is the same.
        ASSERT_TRUE(SEND_ALL(pair.peer, "late\n"));
        reader.join();
        EXPECT_EQ(outcome, SOCKET::LINE_TAKEN);
        EXPECT_EQ(line, "late");
    }
}

// The over-long text's delimiter is cut by the limit: its first byte is
// still seen as the start of the delimiter that ends the dropped text.
TEST(TimedGetUntil, ADelimiterCutByTheLimitStillEndsTheDroppedText) {
    CONNECTED_PAIR pair;
    pair.object.SET_LINE_LIMIT(6);
    ASSERT_TRUE(SEND_ALL(pair.peer, "key=val;"));
    ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.AVAILABLE() == 8; }));
    std::string text;
    EXPECT_EQ(pair.object.GET_UNTIL(";;", text, 10.0), SOCKET::LINE_TOO_LONG);
    EXPECT_EQ(text, "key=va");
    // The "l" of "val;" is dropped, but the ";" may begin a delimiter. The next arrival's ";"
    // completes it, so "next" is a fresh text. Were the first ";" forgotten, dropping would run on
    // through ";next;;" and no text would be left to take.
    EXPECT_EQ(pair.object.GET_UNTIL(";;", text, 0.05), SOCKET::LINE_TIMED_OUT);
    ASSERT_TRUE(SEND_ALL(pair.peer, ";next;;"));
    EXPECT_EQ(pair.object.GET_UNTIL(";;", text, 10.0), SOCKET::LINE_TAKEN);
    EXPECT_EQ(text, "next");
}

}  // namespace
