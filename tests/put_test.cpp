// The put family: raw puts into the send buffer, typed and string-array puts
// seen from a loopback peer, and puts that wait under a send limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

using TESK_TEST::CONNECTED_PAIR;
using TESK_TEST::RECEIVE_EXACTLY;
using TESK_TEST::SECONDS_SINCE;

// Copies the bytes between the two positions without taking them out, so it can be called
// repeatedly. It is used on objects that were never opened, where queued bytes stay in the buffer.
std::string QUEUED(TESK::SOCKET& object) {
    TESK::SCOPED_LOCK lock(object.send_mutex);
    return std::string(reinterpret_cast<const char*>(object.send_data) + object.send_start.load(),
                       static_cast<std::size_t>(object.send_end.load() - object.send_start.load()));
}

// Gives the values in the machine's own byte order, which is also how the typed puts send them.
template <typename T>
std::string BYTES_OF(const std::vector<T>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

TEST(PutRaw, QueuesAndGrowsToExactlyWhatIsNeeded) {
    TESK::SOCKET object;
    const std::vector<char> bytes(4000, 'a');
    // PUT_RAW returns the number of bytes it queued; a count of zero or less queues nothing and
    // gives 0.
    EXPECT_EQ(object.PUT_RAW(bytes.data(), 0), 0);
    EXPECT_EQ(object.PUT_RAW(bytes.data(), -1), 0);
    EXPECT_EQ(object.PUT_RAW(bytes.data(), 4000), 4000);
    EXPECT_EQ(object.send_capacity, 4096);
    const std::vector<char> more(200, 'b');
    EXPECT_EQ(object.PUT_RAW(more.data(), 200), 200);
    // 4000 + 200 bytes exceed the 4096 held so far, and the buffer grows to just 4200 instead of
    // doubling.
    EXPECT_EQ(object.send_capacity, 4200);
    EXPECT_EQ(object.send_end.load(), 4200);
    EXPECT_EQ(QUEUED(object), std::string(4000, 'a') + std::string(200, 'b'));
}

TEST(PutOnClosedObject, OnlyRawAndLinePutsQueue) {
    TESK::SOCKET object;
    const std::uint8_t byte = 7;
    const std::int32_t one = 1;
    const std::string strings[] = {"x"};
    EXPECT_EQ(object.PUT(&byte, one, 0), 0);
    EXPECT_EQ(object.PUT(strings, one, 0), 0);
    // PUT_TEXT reports -1 although it queues nothing, unlike the typed puts above, which report 0.
    // Its result alone does not show that text was taken.
    EXPECT_EQ(object.PUT_TEXT("text"), -1);
    EXPECT_EQ(QUEUED(object), "");
    EXPECT_EQ(object.PUT_LINE("abc"), -1);
    // An empty line is still a line: it queues its line break, the second "\r\n" in the check
    // below.
    EXPECT_EQ(object.PUT_LINE(""), -1);
    EXPECT_EQ(QUEUED(object), "abc\r\n\r\n");
}

TEST(TypedPut, SendsElementsAsTheyLieInMemory) {
    CONNECTED_PAIR pair;
    const std::vector<std::uint8_t> bytes = {1, 2, 255};
    const std::vector<std::uint16_t> shorts = {1, 2, 0xBEEF};
    const std::vector<std::int32_t> ints = {-1, 0x12345678};
    const std::vector<std::int64_t> longs = {-2, 0x0102030405060708, 9};
    const std::int32_t three = 3, two = 2;
    // The last argument is the time-out. With no send limit there is nothing to wait for, so 0, -1
    // and 100 all succeed alike.
    EXPECT_EQ(pair.object.PUT(bytes.data(), three, 0), -1);
    EXPECT_EQ(pair.object.PUT(shorts.data(), three, -1), -1);
    EXPECT_EQ(pair.object.PUT(ints.data(), two, 100), -1);
    EXPECT_EQ(pair.object.PUT(longs.data(), three, 0), -1);
    const std::string expected =
        BYTES_OF(bytes) + BYTES_OF(shorts) + BYTES_OF(ints) + BYTES_OF(longs);
    EXPECT_EQ(expected.size(), 3u + 6u + 8u + 24u);
    EXPECT_EQ(RECEIVE_EXACTLY(pair.peer, expected.size()), expected);
}

TEST(TypedPut, RefusesNegativeAndOverflowingCounts) {
    CONNECTED_PAIR pair;
    const std::int64_t element = 0;  // never read: nothing is queued
    struct CASE {
        int width;
        std::int32_t elems;
    };
    // Each positive count makes exactly 2^31 bytes, such as 8 x 2^28, one more than a 32-bit
    // signed size can hold. One-byte elements cannot get there with a 32-bit count, so they have
    // only the negative case.
    const CASE cases[] = {{1, -1}, {2, 1 << 30}, {4, 1 << 29}, {8, 1 << 28}, {8, -5}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " bytes x " << c.elems);
        const void* data = &element;
        std::int32_t result = 0;
        // The pointer type selects the overload and with it the element width. The pointer leads
        // to a single element, which is enough because the count is refused before any data is
        // read.
        switch (c.width) {
            case 1:
                result = pair.object.PUT(static_cast<const std::uint8_t*>(data), c.elems, 0);
                break;
            case 2:
                result = pair.object.PUT(static_cast<const std::uint16_t*>(data), c.elems, 0);
                break;
            case 4:
                result = pair.object.PUT(static_cast<const std::int32_t*>(data), c.elems, 0);
                break;
            default:
                result = pair.object.PUT(static_cast<const std::int64_t*>(data), c.elems, 0);
        }
        EXPECT_EQ(result, 0);
    }
    const std::int32_t zero = 0;
    // A count of zero is not an error, unlike a negative one: it succeeds with nothing to send.
    EXPECT_EQ(pair.object.PUT(reinterpret_cast<const std::uint8_t*>("#"), zero, 0), -1);
    pair.object.PUT_TEXT("#");
    // The first byte to arrive is "#", so none of the refused puts queued the zero bytes of
    // `element`.
    EXPECT_EQ(RECEIVE_EXACTLY(pair.peer, 1), "#");
}

TEST(StringArrayPut, WritesLengthThenBytesForEachString) {
    struct CASE {
        std::vector<std::string> strings;
        std::string stream;
    };
    // The length is four bytes, lowest first: 300 is 0x012C and goes out as 2c 01 00 00. An empty
    // string still sends its four zero bytes, while an empty array sends nothing and succeeds.
    const CASE cases[] = {
        {{"ab", ""}, std::string("\x02\0\0\0ab\0\0\0\0", 10)},
        {{"", "x"}, std::string("\0\0\0\0\x01\0\0\0x", 9)},
        {{}, ""},
        {{std::string(300, 'q')}, std::string("\x2c\x01\0\0", 4) + std::string(300, 'q')},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.strings.size());
        CONNECTED_PAIR pair;
        const auto count = static_cast<std::int32_t>(c.strings.size());
        EXPECT_EQ(pair.object.PUT(c.strings.data(), count, 1000), -1);
        pair.object.PUT_TEXT("#");
        EXPECT_EQ(RECEIVE_EXACTLY(pair.peer, c.stream.size() + 1), c.stream + "#");
    }
}

// 100 KiB at 64 KiB/s: a burst of 64 KiB, then 6554 bytes per 0.1 s window.
TEST(TypedPut, WaitsUnderASendLimitUpToItsTimeOut) {
    struct CASE {
        std::int32_t timeout;
        std::int32_t result;
        double at_least_seconds;
        double below_seconds;
    };
    // A time-out of 0 waits without limit: the 36,864 bytes beyond the burst need six windows,
    // over half a second. 150 ms ends in the middle of that, and -1 does not wait at all.
    const CASE cases[] = {{0, -1, 0.5, 10.0}, {150, 0, 0.15, 0.5}, {-1, 0, 0.0, 0.1}};
    std::string data(100 * 1024, '\0');
    // The pattern repeats only every 251 bytes. A lost window of 6554 bytes would shift it by 28
    // and so show in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.timeout);
        CONNECTED_PAIR pair;
        pair.object.SET_SEND_LIMIT(64.0);
        const auto count = static_cast<std::int32_t>(data.size());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(
            pair.object.PUT(reinterpret_cast<const std::uint8_t*>(data.data()), count, c.timeout),
            c.result);
        const double seconds = SECONDS_SINCE(start);
        EXPECT_GE(seconds, c.at_least_seconds);
        EXPECT_LT(seconds, c.below_seconds);
        const std::size_t expected = c.result ? data.size() : 65536;
        // How much went out within 150 ms depends on how the windows fell, so the bytes are
        // compared only where the amount is certain: all of them, or just the burst.
        if (c.timeout == 0 || c.timeout == -1) {
            EXPECT_EQ(RECEIVE_EXACTLY(pair.peer, expected), data.substr(0, expected));
        }
    }
}

TEST(TextPut, WaitsUnderASendLimitUntilEverythingIsQueued) {
    const std::string text(20000, 't');
    for (const bool line : {true, false}) {
        SCOPED_TRACE(line ? "PUT_LINE" : "PUT_TEXT");
        CONNECTED_PAIR pair;
        // The text is longer than the burst of 16,384 bytes, so either call has to wait for the
        // remaining 3616. These calls take no time-out, and PUT_LINE must still add its line break
        // after the last piece.
        pair.object.SET_SEND_LIMIT(16.0);
        EXPECT_EQ(line ? pair.object.PUT_LINE(text) : pair.object.PUT_TEXT(text), -1);
        const std::string expected = line ? text + "\r\n" : text;
        EXPECT_EQ(RECEIVE_EXACTLY(pair.peer, expected.size()), expected);
    }
}

// Against a nearly full bucket (3 bytes of room at 1000 B/s, a tenth of that
// draining every 0.1 s) a put that gives up leaves whole elements queued:
// the peer, parsing the stream after each, finds only whole elements and
// then the marker put once the limit is lifted.
TEST(PutThatGivesUp, LeavesOnlyWholeElementsQueued) {
    // Less than the four bytes of a value or of a string's length, so a put that filled the room
    // byte by byte would leave a broken element.
    constexpr std::int32_t ROOM = 3;
    constexpr std::int32_t VALUE = 0x01020304;
    // No wait at all, two waits shorter than a drain interval, and one long enough for a drain. A
    // drain frees about 100 bytes, which with the 3 of room holds 25 whole values.
    const std::int32_t timeouts[] = {-1, 1, 20, 150};
    for (const bool strings : {false, true}) {
        for (const std::int32_t timeout : timeouts) {
            SCOPED_TRACE(testing::Message()
                         << (strings ? "string array" : "32-bit") << ", time-out " << timeout);
            CONNECTED_PAIR pair;
            // The limit is given in KiB per second, so this is 1000 bytes per second.
            pair.object.SET_SEND_LIMIT(1000 / 1024.0);
            const std::string filler(1000 - ROOM, 'f');
            ASSERT_EQ(pair.object.PUT_RAW(filler.data(), 1000 - ROOM), 1000 - ROOM);
            if (strings) {
                // The time-out applies to each string: the short ones go
                // once the bucket drains, the long ones then find no room.
                std::vector<std::string> words(10, "world");
                // Ten short strings take 9 bytes each with their lengths, 90 in all, and fit after
                // one drain. A long one needs 504, more than 150 ms can free.
                words.resize(15, std::string(500, 'w'));
                EXPECT_EQ(pair.object.PUT(words.data(), 15, timeout), 0);
            } else {
                const std::vector<std::int32_t> values(250, VALUE);  // 1000 bytes
                EXPECT_EQ(pair.object.PUT(values.data(), 250, timeout), 0);
            }
            pair.object.SET_SEND_LIMIT(0);
            const std::string end_marker[] = {"END"};
            // Differs from VALUE, so the reader below can tell the end from an element.
            const std::int32_t marker = -7;
            const std::int32_t one = 1;
            if (strings) {
                EXPECT_EQ(pair.object.PUT(end_marker, one, 0), -1);
            } else {
                EXPECT_EQ(pair.object.PUT(&marker, one, 0), -1);
            }

            // Taking the filler off first puts the reader at the start of the first element.
            EXPECT_EQ(RECEIVE_EXACTLY(pair.peer, filler.size()), filler);
            int whole = 0;
            while (true) {
                const std::string field = RECEIVE_EXACTLY(pair.peer, 4, 5.0);
                // A short read means that the stream ran dry before the marker; the assertion then
                // ends a loop that has no other limit.
                ASSERT_EQ(field.size(), 4u);
                std::int32_t value = 0;
                std::memcpy(&value, field.data(), 4);
                if (!strings) {
                    if (value == marker) break;
                    // The four bytes of VALUE all differ, so a stray piece shows: one extra 04 in
                    // front would make the next value 0x02030404.
                    ASSERT_EQ(value, VALUE) << "after " << whole << " whole elements";
                } else {
                    // 5 is "world" and 3 is "END"; 500 would mean that a long string had got in.
                    // The check comes before the length is used as the size of the next read.
                    ASSERT_TRUE(value == 5 || value == 3)
                        << "length " << value << " after " << whole << " whole strings";
                    const std::string text = RECEIVE_EXACTLY(pair.peer, value, 5.0);
                    if (text == "END") break;
                    ASSERT_EQ(text, "world");
                }
                ++whole;
            }
            // Fewer elements than were put confirms that the put really stopped partway.
            EXPECT_LT(whole, strings ? 15 : 250);
        }
    }
}

}  // namespace
