// A descriptor number that CLOSE gives back is reused at once by the next
// descriptor the process opens. A worker that is about to receive on the old
// number must never end up receiving another connection's bytes.
//
// The window between a worker taking the number and entering the kernel is
// tiny, so this test widens it: it puts its own recv (and poll, where an
// unpaced worker waits for readable) in front of the C library's, which pause
// before receiving on one chosen descriptor.
#ifdef _WIN32
#include <gtest/gtest.h>

namespace {

TEST(DescriptorReuse, AWorkerAboutToReceiveNeverGetsTheNextConnectionsBytes) {
    GTEST_SKIP()
        << "POSIX only: interposes the C library's recv, which Winsock calls do not go through";
}

}  // namespace
#else
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

std::atomic<int> delayed_fd{-1};
std::atomic<int> delays_begun{0};
std::atomic<int> delays_ended{0};

void DELAY_ON(int fd) {
    if (fd != delayed_fd.load()) return;
    delays_begun.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    delays_ended.fetch_add(1);
}

}  // namespace

extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags) {
    using RECV = ssize_t (*)(int, void*, size_t, int);
    static const auto real = reinterpret_cast<RECV>(::dlsym(RTLD_NEXT, "recv"));
    DELAY_ON(fd);
    return real(fd, buffer, length, flags);
}

extern "C" int poll(pollfd* entries, nfds_t count, int timeout) {
    using POLL = int (*)(pollfd*, nfds_t, int);
    static const auto real = reinterpret_cast<POLL>(::dlsym(RTLD_NEXT, "poll"));
    if (count == 1) DELAY_ON(entries[0].fd);
    return real(entries, count, timeout);
}

namespace {

TEST(DescriptorReuse, AWorkerAboutToReceiveNeverGetsTheNextConnectionsBytes) {
    TESK_TEST::PLAIN_LISTENER listener;
    TESK_TEST::CONNECTED_PAIR old_pair;
    const std::int32_t number = old_pair.object.handle.load();
    delayed_fd.store(number);
    // A worker already waiting on the connection gets a byte, so that its
    // next call on the number is a delayed one; then it sits between taking
    // the number and receiving.
    ASSERT_TRUE(TESK_TEST::SEND_ALL(old_pair.peer, "o"));
    ASSERT_TRUE(TESK_TEST::WAIT_UNTIL([] { return delays_begun.load() > 0; }));
    ASSERT_EQ(old_pair.object.CLOSE(), 0);
    delayed_fd.store(-1);

    // Take every lower free number, so that the next opening gets this one.
    std::vector<int> spares;
    for (int fd = ::socket(AF_INET, SOCK_STREAM, 0); fd != number && fd >= 0;
         fd = ::socket(AF_INET, SOCK_STREAM, 0)) {
        spares.push_back(fd);
    }
    ::close(number);
    TESK::SOCKET next;
    ASSERT_EQ(next.OPEN_CLIENT(TESK_TEST::LOOPBACK, listener.port), TESK::ERROR_NONE);
    EXPECT_EQ(next.handle.load(), number);
    int peer = listener.ACCEPT_ONE();
    // Once the paused receive has gone on, any worker still holding the old
    // number would compete with the new connection's worker for every byte.
    ASSERT_TRUE(TESK_TEST::WAIT_UNTIL([] { return delays_ended.load() == delays_begun.load(); }));
    for (std::int32_t sent = 1; sent <= 20; ++sent) {
        ASSERT_TRUE(TESK_TEST::SEND_ALL(peer, "x"));
        ASSERT_TRUE(TESK_TEST::WAIT_UNTIL([&] { return next.AVAILABLE() == sent; }, 5.0))
            << "the reused number " << number << " was read by the closed object's worker";
    }
    // The closed object holds at most the byte its own peer sent it.
    ASSERT_LE(old_pair.object.AVAILABLE(), 1);
    char held = 'o';
    old_pair.object.GET_RAW(&held, old_pair.object.AVAILABLE(), -1);
    EXPECT_EQ(held, 'o');
    TESK_TEST::CLOSE_FD(peer);
    for (int fd : spares) ::close(fd);
}

}  // namespace
#endif
