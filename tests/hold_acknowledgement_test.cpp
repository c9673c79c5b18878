// SET_HOLD(true) returns only once the send worker is parked, also when it
// comes right after a release, while the worker may be on its way out of the
// previous park: from its return until the next release, the worker never
// enters a send.
//
// The test puts its own send in front of the C library's and counts the sends
// on the object's connection that begin while a hold is granted.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "support/loopback.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

std::atomic<int> watched_fd{-1};
std::atomic<bool> hold_granted{false};
std::atomic<int> sends_while_held{0};

}  // namespace

extern "C" ssize_t send(int fd, const void* buffer, size_t length, int flags) {
    using SEND = ssize_t (*)(int, const void*, size_t, int);
    static const auto real = reinterpret_cast<SEND>(::dlsym(RTLD_NEXT, "send"));
    if (fd == watched_fd.load() && hold_granted.load()) sends_while_held.fetch_add(1);
    return real(fd, buffer, length, flags);
}

namespace {

// The worker's way out of a park is a few instructions long. Each round
// releases, waits until the woken worker has taken park_mutex back, and asks
// again a varying few loads later, which on the old hand-shake met that way
// out within a few thousand rounds, often within a few hundred.
TEST(HoldAcknowledgement, AHoldRightAfterAReleaseWaitsForTheWorkerToParkAgain) {
    constexpr int ROUNDS = 3000;
    // How long a worker that wrongly went on would take to reach its send:
    // it is in the same cycle, so far less than this.
    constexpr auto MISBEHAVIOUR_WINDOW = std::chrono::milliseconds(1);
    TESK_TEST::CONNECTED_PAIR pair;
    watched_fd.store(pair.object.handle.load());
    pair.object.SET_HOLD(-1);
    const std::uint8_t byte = 'x';
    int round = 0;
    for (; round < ROUNDS && sends_while_held.load() == 0; ++round) {
        ASSERT_EQ(pair.object.PUT_RAW(&byte, 1), 1);
        pair.object.SET_HOLD(0);
        // Spin until the woken worker holds park_mutex again (the first word
        // of a glibc mutex is its lock word; elsewhere this only waits 1 ms).
        const int* lock_word = reinterpret_cast<const int*>(pair.object.park_mutex.native_handle());
        const auto released = std::chrono::steady_clock::now();
        while (__atomic_load_n(lock_word, __ATOMIC_ACQUIRE) == 0 &&
               std::chrono::steady_clock::now() - released < std::chrono::milliseconds(1)) {
        }
        for (int spin = 0; spin < round % 16; ++spin) __atomic_load_n(lock_word, __ATOMIC_ACQUIRE);
        pair.object.SET_HOLD(-1);
        hold_granted.store(true);
        std::this_thread::sleep_for(MISBEHAVIOUR_WINDOW);
        hold_granted.store(false);
    }
    EXPECT_EQ(sends_while_held.load(), 0)
        << "the worker sent while a hold was granted, in round " << round;
    watched_fd.store(-1);
    pair.object.SET_HOLD(0);
}

}  // namespace
