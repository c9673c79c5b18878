// The platform's waits on a socket with nothing to read: a wait of 0 looks
// once and never waits, and a short timed wait lasts about its time, not a
// tick of a coarse timer (the Winsock layer measures its waits on the
// high-resolution counter, slice by slice).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "support/loopback.h"
#include "support/wait.h"
#include "tesknet/platform/platform.h"
#include "tesknet/platform/windows/wait-slice.h"
#include "tesknet/socket.h"

namespace {

TEST(PlatformWaits, WinsockSlices) {
    constexpr int LONGEST = 50;
    const struct {
        std::int32_t milliseconds;
        double waited_ms;
        int slice;
    } cases[] = {
        {0, 0.0, 0},   {0, 1.0, 0},    // zero means zero, however the clock moved
        {1, 0.0, 1},   {1, 0.4, 1},    // what is left, rounded up
        {1, 1.0, -1},  {1, 16.0, -1},  // over
        {100, 10, 50}, {-1, 1e9, 50},  // long and endless waits in slices
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TESK::PLATFORM::WINDOWS::NEXT_SLICE_MS(c.milliseconds, c.waited_ms, LONGEST),
                  c.slice)
            << c.milliseconds << " ms after " << c.waited_ms << " ms";
    }
}

TEST(PlatformWaits, OneMillisecondWaitsEndOnTime) {
    TESK_TEST::CONNECTED_PAIR pair;  // the object sends nothing: the peer has nothing to read
    std::vector<double> waits;
    for (int i = 0; i < 41; ++i) {
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(TESK::PLATFORM::WAIT_READABLE(pair.peer, 1), 0);
        waits.push_back(TESK_TEST::SECONDS_SINCE(before));
    }
    std::nth_element(waits.begin(), waits.begin() + 20, waits.end());
    // The median, so that a loaded machine's late wake-ups do not count; a
    // coarse timer's tick is 15.6 ms.
    EXPECT_GE(waits[20], 0.0009);
    EXPECT_LT(waits[20], 0.010) << "a 1 ms wait lasted a coarse timer's tick";
}

}  // namespace
