// Objects made and unmade in a row: 10,000 objects created, connected, used
// and destroyed one after the other leave no descriptor, no thread and no
// memory behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "support/loopback.h"
#include "support/process_figures.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

#ifdef _WIN32
// Under Wine, whose one server process takes every socket call of every
// thread, one life takes about 14 ms instead of well under one.
constexpr int OBJECTS = 1000;
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer makes each life several times dearer. Descriptors and threads
// are counted exactly, so one life would show a leak of either; memory is
// covered below.
constexpr int OBJECTS = 2000;
#else
constexpr int OBJECTS = 10000;
#endif
// Freed memory the allocator keeps for reuse may stay resident. A leak of
// just the two 4 KiB buffers of each object would grow it by 80 MiB (16 MiB
// over a sanitizer's 2,000 lives, still twice this).
constexpr long RESIDENT_TOLERANCE_KIB = 8 * 1024;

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
    const long threads = TESK_TEST::PROCESS_THREADS();
    const long resident_kib = TESK_TEST::RESIDENT_KIB();

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < OBJECTS; ++i) ASSERT_NO_FATAL_FAILURE(ONE_LIFE(listener)) << i;
    const double seconds = TESK_TEST::SECONDS_SINCE(start);

    EXPECT_TRUE(TESK_TEST::WAIT_UNTIL([&] { return TESK_TEST::PROCESS_THREADS() == threads; }))
        << TESK_TEST::PROCESS_THREADS() << " threads, " << threads << " before";
    EXPECT_EQ(TESK_TEST::OPEN_DESCRIPTORS(), descriptors);
    const long grown_kib = TESK_TEST::RESIDENT_KIB() - resident_kib;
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
