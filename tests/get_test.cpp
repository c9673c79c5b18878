// The get family: raw gets and SKIP, typed gets with their time-outs and peek
// forms, string arrays, GET_UNTIL and GET_LINE. Where the order of arrivals
// matters, the test places bytes straight into the receive buffer (as the
// receive worker would, under recv_mutex), so nothing depends on timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/pace.h"
#include "support/plain_sockets.h"
#include "support/test_view.h"
#include "support/wait.h"
#include "tesknet/socket.h"
#include "tesknet/transfer/write-position-check.h"

namespace {

using TESK_TEST::CLOSE_FD;
using TESK_TEST::CONNECTED_PAIR;
using TESK_TEST::SECONDS_SINCE;
using TESK_TEST::SEND_ALL;
using TESK_TEST::WAIT_UNTIL;

// Appends `bytes` to the receive buffer (within its capacity).
void INJECT(TESK::SOCKET& object, const std::string& bytes) {
    TESK::SCOPED_LOCK lock(object.recv_mutex);
    TESK::TEST_VIEW::READY_RECEIVE_BLOCK(object);
    // An empty buffer starts again at 0, so that the whole capacity is there for the new bytes.
    // This has to come before `end` is read.
    if (object.recv_start.load() == object.recv_end.load()) {
        object.recv_start.store(0);
        object.recv_end.store(0);
    }
    const std::int32_t end = object.recv_end.load();
    // The sum is made in 64 bits, so it cannot wrap before it is compared. A failure leaves only
    // this helper, with the buffer unchanged; the calling test runs on.
    ASSERT_LE(end + static_cast<std::int64_t>(bytes.size()), object.recv_capacity);
    std::memcpy(object.recv_data + end, bytes.data(), bytes.size());
    // The new end is stored after the copy, so a reader that loads it never counts bytes that are
    // not there yet.
    object.recv_end.store(end + static_cast<std::int32_t>(bytes.size()));
}

// Sends `bytes` from the peer and waits until they are all buffered.
void ARRIVE(CONNECTED_PAIR& pair, const std::string& bytes) {
    // Counting first makes this work on top of bytes already buffered, as long as nobody reads
    // meanwhile. Empty `bytes` make the wait true at once.
    const std::int32_t before = pair.object.AVAILABLE();
    ASSERT_TRUE(SEND_ALL(pair.peer, bytes));
    ASSERT_TRUE(WAIT_UNTIL([&] {
        return pair.object.AVAILABLE() == before + static_cast<std::int32_t>(bytes.size());
    }));
}

// The typed GET of `width`-byte elements into `storage`.
std::int32_t GET_OF_WIDTH(TESK::SOCKET& object, int width, void* storage, std::int32_t& elems,
                          std::int32_t timeout, std::int32_t peek) {
    // The element type selects the overload at compile time, so a width from a table needs one
    // call per type. Every width other than 1, 2 and 4 ends in the 8-byte form, and `storage` must
    // be aligned for the type used.
    switch (width) {
        case 1:
            return object.GET(static_cast<std::uint8_t*>(storage), elems, timeout, peek);
        case 2:
            return object.GET(static_cast<std::uint16_t*>(storage), elems, timeout, peek);
        case 4:
            return object.GET(static_cast<std::int32_t*>(storage), elems, timeout, peek);
        default:
            return object.GET(static_cast<std::int64_t*>(storage), elems, timeout, peek);
    }
}

std::string TAKE_RAW(TESK::SOCKET& object, std::int32_t len) {
    std::string bytes(static_cast<std::size_t>(len), '\0');
    // GET_RAW returns 0 when fewer than `len` bytes are buffered, which makes the result empty,
    // not short.
    bytes.resize(static_cast<std::size_t>(object.GET_RAW(bytes.data(), len, 0)));
    return bytes;
}

// The checks build on each other: the peek of "abc" leaves 6 bytes, SKIP(1) removes "a", and
// taking "bc" leaves the 3 bytes "def". SKIP answers -1 when it removed the bytes and 0 when it
// refused, so it does not return a count.
TEST(GetRaw, CopiesAllOrNothingAndSkipRemoves) {
    TESK::SOCKET object;
    INJECT(object, "abcdef");
    char bytes[8] = {};
    EXPECT_EQ(object.GET_RAW(bytes, 7, 0), 0);
    EXPECT_EQ(object.GET_RAW(bytes, 0, 0), 0);
    EXPECT_EQ(object.GET_RAW(bytes, 3, -1), 3);
    EXPECT_EQ(std::string(bytes, 3), "abc");
    EXPECT_EQ(object.AVAILABLE(), 6);
    EXPECT_EQ(object.SKIP(-1), 0);
    EXPECT_EQ(object.SKIP(7), 0);
    EXPECT_EQ(object.SKIP(1), -1);
    EXPECT_EQ(TAKE_RAW(object, 2), "bc");
    EXPECT_EQ(object.AVAILABLE(), 3);
}

TEST(TypedGet, ReadsEveryWidthAsItLiesInMemory) {
    CONNECTED_PAIR pair;
    const std::uint8_t bytes[] = {1, 2, 255};
    const std::uint16_t shorts[] = {1, 0xBEEF};
    const std::int32_t ints[] = {-1, 0x12345678, 5};
    const std::int64_t longs[] = {-2, 0x0102030405060708};
    // The arrays' own memory becomes the stream, 3 + 4 + 12 + 16 = 35 bytes, so the test holds
    // only if GET changes no byte order.
    std::string stream;
    stream.append(reinterpret_cast<const char*>(bytes), sizeof(bytes));
    stream.append(reinterpret_cast<const char*>(shorts), sizeof(shorts));
    stream.append(reinterpret_cast<const char*>(ints), sizeof(ints));
    stream.append(reinterpret_cast<const char*>(longs), sizeof(longs));
    ASSERT_TRUE(SEND_ALL(pair.peer, stream));

    std::uint8_t got_bytes[3] = {};
    std::uint16_t got_shorts[2] = {};
    std::int32_t got_ints[3] = {};
    std::int64_t got_longs[2] = {};
    // Each get has its own count because GET takes it by reference and writes back the elements it
    // got, while the return value is in bytes.
    std::int32_t three = 3, two = 2, three_ints = 3, two_longs = 2;
    // A time-out of 0 waits without limit, so the test need not wait for the stream to arrive
    // first.
    EXPECT_EQ(pair.object.GET(got_bytes, three, 0, 0), 3);
    EXPECT_EQ(pair.object.GET(got_shorts, two, 0, 0), 4);
    EXPECT_EQ(pair.object.GET(got_ints, three_ints, 0, 0), 12);
    EXPECT_EQ(pair.object.GET(got_longs, two_longs, 0, 0), 16);
    EXPECT_EQ(std::memcmp(got_bytes, bytes, sizeof(bytes)), 0);
    EXPECT_EQ(std::memcmp(got_shorts, shorts, sizeof(shorts)), 0);
    EXPECT_EQ(std::memcmp(got_ints, ints, sizeof(ints)), 0);
    EXPECT_EQ(std::memcmp(got_longs, longs, sizeof(longs)), 0);
    EXPECT_EQ(three, 3);
    EXPECT_EQ(two_longs, 2);
}

TEST(TypedGet, TimeOutsAndPartialArrival) {
    struct CASE {
        const char* name;
        int width;
        std::string buffered;
        std::int32_t elems;
        std::int32_t timeout;
        std::int32_t result;
        std::int32_t elems_after;
        double at_least_seconds;
    };
    // A get that falls short returns 0 but writes back the bytes received divided by the width,
    // with a half rounded to the even number: 6 / 4 = 1.5 gives 2, 5 / 2 = 2.5 gives 2 and 5 / 4 =
    // 1.25 gives 1. The count can therefore include an element that is not complete. The lower
    // bound of 0.045 seconds leaves 5 ms of slack under the 50 ms time-out.
    const CASE cases[] = {
        {"one attempt, nothing buffered", 4, "", 2, -1, 0, 0, 0.0},
        {"one attempt, 1.5 elements", 4, "abcdef", 2, -1, 0, 2, 0.0},
        {"other negative is one attempt", 4, "abcdef", 2, -7, 0, 2, 0.0},
        {"times out, 1.5 rounds to 2", 4, "abcdef", 2, 50, 0, 2, 0.045},
        {"times out, 2.5 rounds to 2", 2, "abcde", 3, 50, 0, 2, 0.045},
        {"times out, 1.25 rounds to 1", 4, "abcde", 2, 50, 0, 1, 0.045},
        {"everything there, no limit", 8, std::string(16, 'x'), 2, 0, 16, 2, 0.0},
        {"everything there, positive", 2, "abcdef", 3, 50, 6, 3, 0.0},
        {"no elements", 1, "abc", 0, 0, 0, 0, 0.0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        CONNECTED_PAIR pair;
        ARRIVE(pair, c.buffered);
        // The alignment lets the same bytes serve as elements of up to 8 bytes.
        alignas(8) std::uint8_t storage[64] = {};
        std::int32_t elems = c.elems;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(GET_OF_WIDTH(pair.object, c.width, storage, elems, c.timeout, 0), c.result);
        const double seconds = SECONDS_SINCE(start);
        EXPECT_EQ(elems, c.elems_after);
        EXPECT_GE(seconds, c.at_least_seconds);
        EXPECT_LT(seconds, 5.0);
        // Bytes that did arrive are handed over even when the result is 0, so they are compared in
        // every case. For "abcdef" and two 4-byte elements that is min(6, 8) = 6 bytes; for no
        // elements it is 0.
        const std::size_t taken = std::min<std::size_t>(c.buffered.size(), c.elems * c.width);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(storage), taken),
                  c.buffered.substr(0, taken));
    }
}

TEST(TypedGet, WaitsForBytesThatArriveLater) {
    CONNECTED_PAIR pair;
    // Placed directly, these four bytes are there before the get starts, so its first look finds
    // exactly half of what it wants.
    INJECT(pair.object, "abcd");
    std::thread later([&] {
        // The get has taken the first part: only then does the rest arrive,
        // through the connection, where a waiting get may take it itself.
        WAIT_UNTIL([&] { return pair.object.AVAILABLE() == 0; });
        ASSERT_TRUE(SEND_ALL(pair.peer, "efgh"));
    });
    char storage[8] = {};
    std::int32_t elems = 2;
    EXPECT_EQ(pair.object.GET(reinterpret_cast<std::int32_t*>(storage), elems, 0, 0), 8);
    later.join();
    EXPECT_EQ(std::string(storage, 8), "abcdefgh");
}

TEST(TypedGet, ClosedObjectYieldsWhatIsBufferedThenGivesUp) {
    CONNECTED_PAIR pair;
    ASSERT_TRUE(SEND_ALL(pair.peer, "abcdefgh"));
    CLOSE_FD(pair.peer);
    // Once the close is noticed the object can gain no more bytes, so the first get below is
    // served from the buffer alone.
    ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.IS_CLOSED() != 0; }));

    char storage[8] = {};
    std::int32_t elems = 2;
    EXPECT_EQ(pair.object.GET(reinterpret_cast<std::int32_t*>(storage), elems, 5000, 0), 8);
    EXPECT_EQ(std::string(storage, 8), "abcdefgh");
    const auto start = std::chrono::steady_clock::now();
    // With nothing buffered on a closed object the 5000 ms are not waited out, which the bound of
    // 1 second shows. `elems` is still 2 from the get before and comes back as 0.
    EXPECT_EQ(pair.object.GET(reinterpret_cast<std::int32_t*>(storage), elems, 5000, 0), 0);
    EXPECT_EQ(elems, 0);
    EXPECT_LT(SECONDS_SINCE(start), 1.0);
}

TEST(TypedGet, PeekLeavesTheBytesAndAWaitingPeekCopiesAllAtOnce) {
    CONNECTED_PAIR pair;
    ARRIVE(pair, "ABCDEFGH");
    char storage[16] = {};

    std::int32_t elems = 16;  // one attempt: copies what is there
    // 16 bytes are asked for and 8 are there: the result is 0, yet the 8 are copied and counted. A
    // peek that waits behaves differently, as the last case here shows.
    EXPECT_EQ(pair.object.GET(reinterpret_cast<std::uint8_t*>(storage), elems, -1, -1), 0);
    EXPECT_EQ(elems, 8);
    EXPECT_EQ(std::string(storage, 8), "ABCDEFGH");

    std::memset(storage, 0, sizeof(storage));
    elems = 2;
    EXPECT_EQ(pair.object.GET(reinterpret_cast<std::int32_t*>(storage), elems, 0, -1), 8);
    EXPECT_EQ(elems, 2);
    EXPECT_EQ(std::string(storage, 8), "ABCDEFGH");

    // Not all there in time: nothing is copied.
    std::memset(storage, 0, sizeof(storage));
    // Four elements need 16 bytes and only 8 are there. The waiting peek writes back 0 instead of
    // the 2 elements it could have copied.
    elems = 4;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pair.object.GET(reinterpret_cast<std::int32_t*>(storage), elems, 50, -1), 0);
    EXPECT_GE(SECONDS_SINCE(start), 0.045);
    EXPECT_EQ(elems, 0);
    EXPECT_EQ(storage[0], 0);

    // Three peeks have gone by, and all 8 bytes must still be there to take.
    EXPECT_EQ(pair.object.AVAILABLE(), 8);
    EXPECT_EQ(TAKE_RAW(pair.object, 8), "ABCDEFGH");
}

TEST(TypedGet, RefusesNegativeAndOverflowingCounts) {
    TESK::SOCKET object;
    INJECT(object, "abcdefgh");
    struct CASE {
        int width;
        std::int32_t elems;
    };
    // 2 x 2^30, 4 x 2^29 and 8 x 2^28 bytes are each 2^31, one more than a 32-bit signed length
    // can hold.
    const CASE cases[] = {{1, -1}, {2, 1 << 30}, {4, 1 << 29}, {8, 1 << 28}, {8, -3}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " bytes x " << c.elems);
        alignas(8) std::uint8_t storage[8] = {};
        std::int32_t elems = c.elems;
        EXPECT_EQ(GET_OF_WIDTH(object, c.width, storage, elems, 0, 0), 0);
        // A refused count stays as the caller passed it, unlike a get that ran short, which writes
        // back what it got.
        EXPECT_EQ(elems, c.elems);
    }
    EXPECT_EQ(object.AVAILABLE(), 8);
}

TEST(GetTypesDeathTest, WritePositionCheckEndsTheProcess) {
    // In this style GoogleTest starts the test program afresh for the child instead of going on
    // from a plain fork, which matters when threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::uint8_t elements[4] = {};
    // The second argument is one past the last element. Position 3 of 4 lies before it, so the
    // call returns; in the loop below the position equals it, and the process ends with code 1.
    TESK::TRANSFER::CHECK_WRITE_POSITION(elements + 3, elements + 4, 64);  // inside: returns
#ifdef _WIN32
    // GoogleTest reads a dead child's standard error in text mode there, which
    // turns the CR LF it wrote into LF.
    const std::string line_end = "\n";
#else
    const std::string line_end = "\r\n";
#endif
    for (const int line : {64, 65, 66, 67}) {
        // The message is a regular expression, so its parentheses, dots and plus sign are escaped.
        // The anchors at both ends let nothing else stand on standard error.
        const std::string message = "^tesknet-get-types\\(" + std::to_string(line) +
                                    "\\): assertion failed at TESK\\.SOCKET\\.GET: "
                                    "current <@data_ \\+ elems" +
                                    line_end + "$";
        EXPECT_EXIT(TESK::TRANSFER::CHECK_WRITE_POSITION(elements + 4, elements + 4, line),
                    ::testing::ExitedWithCode(1), message);
    }
}

TEST(StringArrayGet, ReadsTheStreamAndPeekLeavesItUnread) {
    struct CASE {
        std::string stream;
        std::vector<std::string> strings;
    };
    // Each string is a 4-byte length, low byte first, followed by its bytes. The first stream is 4
    // + 2 for "ab" and 4 for the empty string, 10 in all. The sizes are given because the literals
    // contain NUL bytes.
    const CASE cases[] = {
        {std::string("\x02\0\0\0ab\0\0\0\0", 10), {"ab", ""}},
        {std::string("\0\0\0\0\x01\0\0\0x", 9), {"", "x"}},
        {std::string("\x03\0\0\0a\0b", 7), {std::string("a\0b", 3)}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.strings.size());
        CONNECTED_PAIR pair;
        ARRIVE(pair, c.stream);
        const auto count = static_cast<std::int32_t>(c.strings.size());
        // The peek has to come first, as the plain get empties the buffer. In both rounds success
        // is -1, not a number of bytes.
        for (const std::int32_t peek : {-1, 0}) {
            // The old content shows that an empty string from the stream really replaces what was
            // there.
            std::vector<std::string> got(c.strings.size(), "old");
            EXPECT_EQ(pair.object.GET(got.data(), count, 100, peek), -1);
            EXPECT_EQ(got, c.strings);
            EXPECT_EQ(pair.object.AVAILABLE(),
                      peek ? static_cast<std::int32_t>(c.stream.size()) : 0);
        }
    }
}

TEST(StringArrayGet, ALongStringIsAssembledAsItArrives) {
    CONNECTED_PAIR pair;
    std::string text(300000, '\0');
    // The pattern repeats every 253 bytes, which fits no power-of-two block size, so a block that
    // is lost, doubled or moved shows up in the comparison.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i % 253);
    const std::int32_t length = static_cast<std::int32_t>(text.size());
    // Sending has its own thread because 300004 bytes may not fit into the connection's buffers;
    // the get can then drain them while the send is still going on.
    std::thread sender([&] {
        SEND_ALL(pair.peer, std::string(reinterpret_cast<const char*>(&length), 4) + text);
    });
    std::string got;
    EXPECT_EQ(pair.object.GET(&got, 1, 1000, 0), -1);
    sender.join();
    EXPECT_EQ(got, text);
}

TEST(StringArrayGet, RefusesNegativeAndUnfinishedLengths) {
    struct CASE {
        const char* name;
        std::string stream;
    };
    // The lengths are -1, then 0x7ffffff0 with only 3 bytes behind it, then 2 of the 4 length
    // bytes.
    const CASE cases[] = {
        {"negative", std::string("\xff\xff\xff\xff", 4)},
        {"huge, cut short by the close", std::string("\xf0\xff\xff\x7f"
                                                     "abc",
                                                     7)},
        {"length cut short", std::string("\x01\0", 2)},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        CONNECTED_PAIR pair;
        ASSERT_TRUE(SEND_ALL(pair.peer, c.stream));
        CLOSE_FD(pair.peer);
        ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.IS_CLOSED() != 0; }));
        for (const std::int32_t peek : {-1, 0}) {
            std::string got;
            EXPECT_EQ(pair.object.GET(&got, 1, 0, peek), 0);
            // Nearly 2 GiB were announced in the huge case. A capacity under 1 MiB shows that the
            // string does not grow by the announced length before the bytes are there.
            EXPECT_LT(got.capacity(), 1u << 20);
        }
    }
}

TEST(StringArrayGet, GivesUpWhenNoLengthArrivesInTime) {
    struct CASE {
        std::int32_t timeout;
        std::int32_t peek;
        double at_least_seconds;
    };
    // With a time-out of -1 there is one attempt and no wait; with 50 the wait must be real, for
    // the peek as well. Nothing is ever sent, so the cases can share a connection.
    const CASE cases[] = {{-1, 0, 0.0}, {50, 0, 0.045}, {-1, -1, 0.0}, {50, -1, 0.045}};
    CONNECTED_PAIR pair;
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << "timeout " << c.timeout << " peek " << c.peek);
        std::string got;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(pair.object.GET(&got, 1, c.timeout, c.peek), 0);
        EXPECT_GE(SECONDS_SINCE(start), c.at_least_seconds);
        EXPECT_LT(SECONDS_SINCE(start), 5.0);
    }
}

TEST(GetUntil, ReturnsUpToTheFirstDelimiterAcrossArrivals) {
    struct CASE {
        const char* name;
        std::vector<std::string> arrivals;  // each after the previous was consumed
        std::string delimiter;
        bool peer_closes;
        std::string result;
        std::string left;
    };
    // In the near miss, "EN" at the end of the first piece looks like the start of "END", but the
    // next byte is "E". The search must begin again at that "E" and find the match in "ENEND",
    // leaving "!". An empty delimiter never matches, so everything up to the close is the result.
    const CASE cases[] = {
        {"in one arrival", {"abc\r\ndef"}, "\r\n", false, "abc\r\n", "def"},
        {"split across arrivals", {"ab\r", "\nc"}, "\r\n", false, "ab\r\n", "c"},
        {"long delimiter in three pieces", {"xxE", "N", "Dyy"}, "END", false, "xxEND", "yy"},
        {"near miss before the match", {"aaEN", "EN", "D!"}, "END", false, "aaENEND", "!"},
        {"zero bytes kept", {std::string("a\0b|c", 5)}, "|", false, std::string("a\0b|", 4), "c"},
        {"empty delimiter until close", {"one", "two", "three"}, "", true, "onetwothree", ""},
        {"closed before any delimiter", {"abc"}, "\r\n", true, "abc", ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        CONNECTED_PAIR pair;
        // The first piece is in place before GET_UNTIL runs, so the peer thread's first wait for
        // an empty buffer cannot succeed too early.
        INJECT(pair.object, c.arrivals[0]);
        std::thread peer([&] {
            for (std::size_t i = 1; i < c.arrivals.size(); ++i) {
                // GET_UNTIL takes the bytes out of the buffer while it still searches, so an empty
                // buffer means the last piece was consumed. Sending only then keeps the pieces
                // from merging into one arrival.
                WAIT_UNTIL([&] { return pair.object.AVAILABLE() == 0; });
                ASSERT_TRUE(SEND_ALL(pair.peer, c.arrivals[i]));
            }
            if (c.peer_closes) {
                WAIT_UNTIL([&] { return pair.object.AVAILABLE() == 0; });
                TESK_TEST::SHUTDOWN_SENDING(pair.peer);
            }
        });
        EXPECT_EQ(pair.object.GET_UNTIL(c.delimiter), c.result);
        peer.join();
        // Whatever followed the delimiter must still be buffered. The join comes first, so the
        // peer thread is no longer sending.
        EXPECT_EQ(TAKE_RAW(pair.object, pair.object.AVAILABLE()), c.left);
    }
}

TEST(GetUntil, MakesProgressUnderAReceiveLimit) {
    // The object has no connection: the 3001 bytes up to the line end and the 4 of "rest" come
    // from INJECT alone, so no arrival can help the call along.
    TESK::SOCKET object;
    object.SET_RECV_LIMIT(1.0);
    const std::string text = std::string(3000, 'x') + "\n";
    INJECT(object, text + "rest");
    EXPECT_EQ(object.GET_UNTIL("\n"), text);
    EXPECT_EQ(object.AVAILABLE(), 4);
}

TEST(GetUntil, ReadsALargeReplyUntilThePeerCloses) {
    CONNECTED_PAIR pair;
    std::string reply(16 * 1024 * 1024, '\0');
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 random(4);
    for (char& byte : reply) byte = static_cast<char>(random());
    std::thread server([&] {
        SEND_ALL(pair.peer, reply);
        TESK_TEST::SHUTDOWN_SENDING(pair.peer);
    });
    const std::string got = pair.object.GET_UNTIL("");
    server.join();
    EXPECT_EQ(got.size(), reply.size());
    // The comparison sits inside EXPECT_TRUE so that a failure does not print two strings of 16
    // MiB.
    EXPECT_TRUE(got == reply);
}

TEST(GetLine, StripsCrLfAndKeepsAnUnterminatedLastLineWhole) {
    CONNECTED_PAIR pair;
    ASSERT_TRUE(SEND_ALL(pair.peer, "hello\r\nbare\rline\nlast"));
    CLOSE_FD(pair.peer);
    // This form ends a line only at CR LF. A bare CR or LF is part of the text, so the second call
    // returns all the rest once the peer has closed, and the third finds nothing and returns an
    // empty string.
    EXPECT_EQ(pair.object.GET_LINE(), "hello");
    EXPECT_EQ(pair.object.GET_LINE(), "bare\rline\nlast");
    EXPECT_EQ(pair.object.GET_LINE(), "");
}

// Line k of a backlog: its number and padding, 32 bytes with the CR LF.
std::string BACKLOG_LINE(std::size_t k) {
    std::string line = std::to_string(k);
    line.resize(30, '.');
    return line;
}

// A connection whose peer sent `kib` KiB of numbered lines while nobody read,
// all of it buffered in the object; `read` counts the lines taken since.
struct BACKLOG {
    CONNECTED_PAIR pair;
    std::size_t lines = 0;
    std::size_t read = 0;

    // With 32 bytes a line, 1024 KiB make 32768 lines. A constructor cannot use the ASSERT macros,
    // so a failure here is only recorded, and the test has to look at HasFailure before it goes
    // on.
    explicit BACKLOG(std::size_t kib) {
        std::string stream;
        stream.reserve(kib << 10);
        for (; stream.size() < (kib << 10); ++lines) stream += BACKLOG_LINE(lines) + "\r\n";
        std::thread sender([&] { SEND_ALL(pair.peer, stream); });
        const bool buffered = WAIT_UNTIL(
            [&] { return pair.object.AVAILABLE() == static_cast<std::int32_t>(stream.size()); },
            120.0);
        sender.join();
        EXPECT_TRUE(buffered);
    }

    // Lines per second over the next `count` lines (or what 1 s allows);
    // 0 when a line comes out wrong.
    double LINES_PER_SECOND(std::size_t count) {
        const auto start = std::chrono::steady_clock::now();
        // Stops at the backlog's last line, because the peer stays connected and a GET_LINE beyond
        // it would have nothing to return.
        const std::size_t end = std::min(lines, read + count);
        const std::size_t first = read;
        while (read < end && SECONDS_SINCE(start) < 1.0) {
            const std::string line = pair.object.GET_LINE();
            EXPECT_EQ(line, BACKLOG_LINE(read));
            // A wrong line leaves `read` where it was. The failed EXPECT above also ends the
            // caller's rounds.
            if (line != BACKLOG_LINE(read)) return 0;
            ++read;
        }
        // The rate uses the lines really read, so a stretch cut off after 1 second still gives a
        // fair figure.
        return static_cast<double>(read - first) / SECONDS_SINCE(start);
    }
};

// A reader that fell behind catches up in time linear in what it reads: the
// rate of lines does not depend on how much is buffered behind them. Each
// backlog's rate is the best of several short stretches taken in turn from
// both, so a stall of the machine in one stretch decides nothing, while a
// cost that grows with the backlog shows in every stretch of the large one.
TEST(GetLine, CostsPerLineNotPerBacklog) {
    // An unpaced object buffers no more than its backlog bound.
    constexpr std::size_t bound_kib = TESK::SOCKET::RECEIVE_BACKLOG_BYTES >> 10;
    const std::size_t small_kib = TESK_TEST::UNPACED_RUN() ? bound_kib / 8 : 1024;
    const std::size_t large_kib = TESK_TEST::UNPACED_RUN() ? bound_kib : 32 * 1024;
    BACKLOG small(small_kib);
    BACKLOG large(large_kib);
    ASSERT_FALSE(HasFailure());
    // The rounds together never need more than the small backlog holds: its 32768 lines / 8 = 4096
    // lines a stretch. The large one, at 32 MiB, loses 8 x 128 KiB = 1 MiB and so stays large to
    // the end.
    constexpr std::size_t ROUNDS = 8;
    // Stretches of 128 KiB at most, so that work done once per so many
    // bytes read falls inside every stretch.
    const std::size_t stretch = std::min<std::size_t>(small.lines / ROUNDS, 4096);
    double small_best = 0;
    double large_best = 0;
    for (std::size_t round = 0; round < ROUNDS && !HasFailure(); ++round) {
        small_best = std::max(small_best, small.LINES_PER_SECOND(stretch));
        large_best = std::max(large_best, large.LINES_PER_SECOND(stretch));
    }
    // If the cost of a line grew with the backlog, a backlog 32 times as large, or 8 times in an
    // unpaced run, would cut the rate by about that factor. A quarter lies between that and
    // ordinary variation in speed.
    EXPECT_GT(large_best, small_best / 4)
        << "best lines/s off " << small_kib << " KiB: " << small_best << ", off " << large_kib
        << " KiB: " << large_best;
}

}  // namespace
