// GET_SOME, the get that reads like a socket's receive: what it takes, how it
// tells a time-out from the end of the stream, and its time-out rule.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "support/loopback.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

using TESK_TEST::CONNECTED_PAIR;
using TESK_TEST::SECONDS_SINCE;
using TESK_TEST::SEND_ALL;
using TESK_TEST::WAIT_UNTIL;

std::string SOME(TESK::SOCKET& object, std::int32_t max_bytes, double timeout,
                 std::int32_t& result) {
    std::string bytes(static_cast<std::size_t>(max_bytes > 0 ? max_bytes : 1), '\0');
    result = object.GET_SOME(bytes.data(), max_bytes, timeout);
    bytes.resize(result > 0 ? static_cast<std::size_t>(result) : 0);
    return bytes;
}

TEST(GetSome, TakesWhatIsBufferedUpToTheMaximum) {
    CONNECTED_PAIR pair;
    ASSERT_TRUE(SEND_ALL(pair.peer, "abcdef"));
    ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.AVAILABLE() == 6; }));
    std::int32_t result = 0;
    EXPECT_EQ(SOME(pair.object, 4, 1.0, result), "abcd");
    EXPECT_EQ(result, 4);
    EXPECT_EQ(SOME(pair.object, 100, 1.0, result), "ef");
    EXPECT_EQ(result, 2);
    char byte = 0;
    EXPECT_EQ(pair.object.GET_SOME(nullptr, 1, 1.0), 0);
    EXPECT_EQ(pair.object.GET_SOME(&byte, 0, 1.0), 0);
    EXPECT_EQ(pair.object.GET_SOME(&byte, -1, 1.0), 0);
}

// Nothing arrives: each time-out gives 0, waiting as long as it says.
TEST(GetSome, TimeOutsWithNothingArriving) {
    CONNECTED_PAIR pair;
    struct CASE {
        double timeout;
        double least_seconds;
        double most_seconds;
    };
    const CASE cases[] = {
        {-1.0, 0.0, 0.5},
        {-std::numeric_limits<double>::infinity(), 0.0, 0.5},
        {std::nan(""), 0.0, 0.5},
        {0.05, 0.05, 5.0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.timeout);
        const auto start = std::chrono::steady_clock::now();
        char byte = 0;
        EXPECT_EQ(pair.object.GET_SOME(&byte, 1, c.timeout), 0);
        EXPECT_GE(SECONDS_SINCE(start), c.least_seconds);
        EXPECT_LE(SECONDS_SINCE(start), c.most_seconds);
    }
}

// A wait without limit (0 and +infinity) ends with bytes that arrive during
// it, and a timed wait with bytes that arrive before its deadline.
TEST(GetSome, BytesArrivingDuringTheWaitEndIt) {
    for (const double timeout : {0.0, std::numeric_limits<double>::infinity(), 30.0}) {
        SCOPED_TRACE(timeout);
        CONNECTED_PAIR pair;
        std::int32_t result = 0;
        std::string got;
        std::thread reader([&] { got = SOME(pair.object, 16, timeout, result); });
        ASSERT_TRUE(SEND_ALL(pair.peer, "late"));
        reader.join();
        EXPECT_EQ(result, 4);
        EXPECT_EQ(got, "late");
    }
}

// The end of the stream is -1, never before the last byte: the peer's bytes
// come first, also when the wait has no limit.
TEST(GetSome, EndOfStreamAfterTheLastByte) {
    CONNECTED_PAIR pair;
    ASSERT_TRUE(SEND_ALL(pair.peer, "last"));
    TESK_TEST::CLOSE_FD(pair.peer);
    ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.IS_CLOSED() != 0; }));
    std::int32_t result = 0;
    EXPECT_EQ(SOME(pair.object, 16, 0.0, result), "last");
    EXPECT_EQ(result, 4);
    EXPECT_EQ(SOME(pair.object, 16, 0.0, result), "");
    EXPECT_EQ(result, -1);
}

TEST(GetSome, AnObjectWithoutAStreamHasEnded) {
    TESK::SOCKET never_opened;
    char byte = 0;
    EXPECT_EQ(never_opened.GET_SOME(&byte, 1, 0.0), -1);
    TESK::SOCKET listening;
    ASSERT_EQ(listening.OPEN_SERVER(TESK_TEST::LOOPBACK, 0, 1), TESK::ERROR_NONE);
    EXPECT_EQ(listening.GET_SOME(&byte, 1, 0.0), -1);
}

// A close from another thread ends a wait without limit.
TEST(GetSome, CloseEndsAWait) {
    CONNECTED_PAIR pair;
    std::int32_t result = 0;
    std::thread reader([&] { SOME(pair.object, 16, 0.0, result); });
    EXPECT_FALSE(WAIT_UNTIL([&] { return result != 0; }, 0.1));
    pair.object.CLOSE();
    reader.join();
    EXPECT_EQ(result, -1);
}

}  // namespace
