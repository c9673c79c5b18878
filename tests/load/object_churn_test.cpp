// Objects made and unmade in a row: 10,000 objects created, connected, used
// and destroyed one after the other leave no descriptor, no thread and no
// memory behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "support/loopback.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

constexpr int OBJECTS = 10000;
// Freed memory the allocator keeps for reuse may stay resident. A leak of
// just the two 4 KiB buffers of each object would grow it by 80 MiB.
constexpr long RESIDENT_TOLERANCE_KIB = 8 * 1024;

// A "Name:   value" figure of /proc/self/status (VmRSS in KiB), or -1.
long STATUS_FIGURE(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

// One object's whole life: connect, one byte each way, destroy.
void ONE_LIFE(TESK_TEST::PLAIN_LISTENER& listener) {
    TESK::SOCKET object;
    ASSERT_EQ(object.OPEN_CLIENT(TESK_TEST::LOOPBACK, listener.port), TESK::ERROR_NONE);
    int peer = listener.ACCEPT_ONE();
    ASSERT_GE(peer, 0);
    object.PUT_TEXT("x");
    ASSERT_EQ(TESK_TEST::RECEIVE_EXACTLY(peer, 1), "x");
    ASSERT_TRUE(TESK_TEST::SEND_ALL(peer, "y"));
    std::uint8_t byte = 0;
    std::int32_t elems = 1;
    ASSERT_EQ(object.GET(&byte, elems, 5000, 0), 1);
    ASSERT_EQ(byte, 'y');
    TESK_TEST::CLOSE_FD(peer);
}

TEST(LoadChurn, TenThousandObjectsLeaveNothingBehind) {
    TESK_TEST::PLAIN_LISTENER listener;
    // Warm up, so that allocator arenas and caches that stay for the
    // process's life are already there when the figures are taken.
    for (int i = 0; i < 200; ++i) ASSERT_NO_FATAL_FAILURE(ONE_LIFE(listener));
    const int descriptors = TESK_TEST::OPEN_DESCRIPTORS();
    const long threads = STATUS_FIGURE("Threads");
    const long resident_kib = STATUS_FIGURE("VmRSS");

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < OBJECTS; ++i) ASSERT_NO_FATAL_FAILURE(ONE_LIFE(listener)) << i;
    const double seconds = TESK_TEST::SECONDS_SINCE(start);

    EXPECT_TRUE(TESK_TEST::WAIT_UNTIL([&] { return STATUS_FIGURE("Threads") == threads; }))
        << STATUS_FIGURE("Threads") << " threads, " << threads << " before";
    EXPECT_EQ(TESK_TEST::OPEN_DESCRIPTORS(), descriptors);
    const long grown_kib = STATUS_FIGURE("VmRSS") - resident_kib;
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(grown_kib, RESIDENT_TOLERANCE_KIB)
        << "resident memory grew by " << grown_kib << " KiB";
#else
    // AddressSanitizer keeps freed memory in its quarantine (256 MiB by
    // default), so the resident figure says nothing here; its leak checker
    // covers this build instead.
#endif
    std::printf("%d objects: %.1f s, resident memory %+ld KiB\n", OBJECTS, seconds, grown_kib);
}

}  // namespace
