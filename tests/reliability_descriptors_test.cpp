// Descriptors: running out of them, numbers above 1024, and a number that is
// reused at once by another object's new connection.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

using TESK_TEST::PATTERN;

using TESK_TEST::LOOPBACK;
using TESK_TEST::PLAIN_LISTENER;
using TESK_TEST::SEND_ALL;
using TESK_TEST::WAIT_UNTIL;

#ifdef _WIN32
TEST(Descriptors, OutOfDescriptorsOpeningsFailThenWorkOnceFreed) {
    GTEST_SKIP() << "POSIX only: lowers the descriptor resource limit (RLIMIT_NOFILE)";
}

TEST(HighDescriptors, ListenAcceptAndTransferAbove1024) {
    GTEST_SKIP() << "POSIX only: descriptor numbers above 1024 under a raised resource limit";
}
#else
int CONNECT_PLAIN(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Copies of /dev/null holding descriptor numbers; all closed on destruction.
struct FILLERS {
    ~FILLERS() { FREE(numbers.size()); }
    // Takes the lowest free numbers until `stop` says the last one is too
    // high (that one is given back) or none is left.
    template <typename STOP>
    void TAKE(STOP stop) {
        const int null_device = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null_device < 0) return;
        numbers.push_back(null_device);
        for (;;) {
            const int fd = ::dup(null_device);
            if (fd < 0) break;
            if (stop(fd)) {
                ::close(fd);
                break;
            }
            numbers.push_back(fd);
        }
    }
    void FREE(std::size_t count) {
        for (; count > 0 && !numbers.empty(); --count) {
            ::close(numbers.back());
            numbers.pop_back();
        }
    }
    std::vector<int> numbers;
};

int HIGHEST_OPEN_DESCRIPTOR() {
    int highest = 2;
    for (int fd = 0; fd < 65536; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    return highest;
}

// Runs in a child process, whose descriptor limit it lowers. Returns the exit
// status: 0, or 1 after printing the first step that failed.
int EXHAUST_THEN_RECOVER() {
    const auto fail = [](const char* step) {
        std::fprintf(stderr, "failed: %s\n", step);
        return 1;
    };
    PLAIN_LISTENER target;
    TESK::SOCKET server;
    if (server.OPEN_SERVER(0, 8) != TESK::ERROR_NONE) return fail("listening");
    int waiting_client = CONNECT_PLAIN(TESK_TEST::LOCAL_PORT(server.listener.load()));
    if (waiting_client < 0) return fail("connecting the waiting client");
    TESK::SOCKET client;
    TESK::SOCKET accepted;
    TESK::SOCKET other;

    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(HIGHEST_OPEN_DESCRIPTOR() + 16);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail("lowering the limit");
    FILLERS fillers;
    fillers.TAKE([](int) { return false; });
    if (fillers.numbers.empty()) return fail("taking the last descriptors");

    if (client.OPEN_CLIENT(LOOPBACK, target.port) != TESK::ERROR_INIT) {
        return fail("OPEN_CLIENT without descriptors");
    }
    if (other.OPEN_SERVER(0, 8) != TESK::ERROR_INIT) return fail("OPEN_SERVER without descriptors");
    if (accepted.ACCEPT_FROM(server, 0.2) != 0) return fail("ACCEPT_FROM without descriptors");
    if (client.IS_CLOSED() != -1 || accepted.IS_CLOSED() != -1 || other.IS_CLOSED() != -1) {
        return fail("failed openings left a handle");
    }

    fillers.FREE(8);
    if (client.OPEN_CLIENT(LOOPBACK, target.port) != TESK::ERROR_NONE) {
        return fail("OPEN_CLIENT after freeing");
    }
    int peer = target.ACCEPT_ONE();
    if (accepted.ACCEPT_FROM(server, 5.0) != -1) return fail("ACCEPT_FROM after freeing");
    if (other.OPEN_SERVER(0, 8) != TESK::ERROR_NONE) return fail("OPEN_SERVER after freeing");

    client.PUT_TEXT("after");
    if (TESK_TEST::RECEIVE_EXACTLY(peer, 5) != "after") return fail("sending after freeing");
    if (!SEND_ALL(waiting_client, "back")) return fail("the waiting client's send");
    std::uint8_t back[4];
    std::int32_t elems = 4;
    if (accepted.GET(back, elems, 5000, 0) != 4 || std::string(back, back + 4) != "back") {
        return fail("receiving after freeing");
    }
    TESK_TEST::CLOSE_FD(peer);
    TESK_TEST::CLOSE_FD(waiting_client);
    return 0;
}

TEST(Descriptors, OutOfDescriptorsOpeningsFailThenWorkOnceFreed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(EXHAUST_THEN_RECOVER()), ::testing::ExitedWithCode(0), "");
}

// Raises the soft descriptor limit to the hard one for the test's duration.
class HighDescriptors : public ::testing::Test {
  protected:
    void SetUp() override {
        ::getrlimit(RLIMIT_NOFILE, &original_);
        if (original_.rlim_max != RLIM_INFINITY && original_.rlim_max < 1100) {
            GTEST_SKIP() << "the hard descriptor limit is " << original_.rlim_max;
        }
        rlimit raised = original_;
        raised.rlim_cur = raised.rlim_max == RLIM_INFINITY ? 4096 : raised.rlim_max;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
        fillers_.TAKE([](int fd) { return fd > 1024; });
    }
    void TearDown() override {
        fillers_.FREE(fillers_.numbers.size());
        ::setrlimit(RLIMIT_NOFILE, &original_);
    }

  private:
    rlimit original_{};
    FILLERS fillers_;
};

TEST_F(HighDescriptors, ListenAcceptAndTransferAbove1024) {
    TESK::SOCKET server;
    ASSERT_EQ(server.OPEN_SERVER(0, 8), TESK::ERROR_NONE);
    EXPECT_GT(server.listener.load(), 1024);
    TESK::SOCKET client;
    TESK::SOCKET accepted;

    // Nobody is connecting yet: the time-out must be honoured on such a
    // number, not cut short or overrun.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(accepted.ACCEPT_FROM(server, 0.3), 0);
    const double waited = TESK_TEST::SECONDS_SINCE(start);
    EXPECT_GE(waited, 0.29);
    EXPECT_LT(waited, 5.0);

    ASSERT_EQ(client.OPEN_CLIENT(LOOPBACK, TESK_TEST::LOCAL_PORT(server.listener.load())),
              TESK::ERROR_NONE);
    ASSERT_EQ(accepted.ACCEPT_FROM(server, 5.0), -1);
    EXPECT_GT(client.handle.load(), 1024);
    EXPECT_GT(accepted.handle.load(), 1024);

    const std::string there = PATTERN(1024 * 1024, 7);
    const std::string back = PATTERN(1024 * 1024, 8);
    const auto size = static_cast<std::int32_t>(there.size());
    ASSERT_EQ(client.PUT_RAW(there.data(), size), size);
    ASSERT_EQ(accepted.PUT_RAW(back.data(), size), size);
    std::string at_server(there.size(), '\0');
    std::string at_client(back.size(), '\0');
    std::int32_t elems = size;
    EXPECT_EQ(accepted.GET(reinterpret_cast<std::uint8_t*>(at_server.data()), elems, 20000, 0),
              size);
    elems = size;
    EXPECT_EQ(client.GET(reinterpret_cast<std::uint8_t*>(at_client.data()), elems, 20000, 0), size);
    EXPECT_EQ(at_server, there);
    EXPECT_EQ(at_client, back);
}
#endif

// The old object closes while its receive worker waits on the connection and
// while it still holds unsent bytes; the very next socket the process makes
// takes the same number. Neither old worker may touch the new connection.
TEST(Descriptors, ReusedNumberNeverReachesTheOldObjectsWorkers) {
    PLAIN_LISTENER listener;
    int reused = 0;
    constexpr int rounds = 100;
    for (int round = 0; round < rounds; ++round) {
        int new_peer = -1;
        {
            TESK::SOCKET old_object;
            TESK::SOCKET fresh;
            ASSERT_EQ(old_object.OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_NONE);
            int old_peer = listener.ACCEPT_ONE();
            ASSERT_TRUE(SEND_ALL(old_peer, "old bytes"));
            ASSERT_TRUE(WAIT_UNTIL([&] { return old_object.AVAILABLE() == 9; }));
            old_object.SET_HOLD(-1);
            ASSERT_EQ(old_object.PUT_RAW("stale", 5), 5);

            const std::int32_t number = old_object.handle.load();
            ASSERT_EQ(old_object.CLOSE(), 0);
            ASSERT_EQ(fresh.OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_NONE);
            if (fresh.handle.load() == number) ++reused;
            new_peer = listener.ACCEPT_ONE();
            old_object.SET_HOLD(0);  // the old sender runs again: nothing it may send

            ASSERT_TRUE(SEND_ALL(new_peer, "fresh bytes"));
            std::uint8_t got[11];
            std::int32_t elems = 11;
            ASSERT_EQ(fresh.GET(got, elems, 5000, 0), 11);
            EXPECT_EQ(std::string(got, got + 11), "fresh bytes");
            fresh.PUT_TEXT("reply");
            EXPECT_EQ(TESK_TEST::RECEIVE_EXACTLY(new_peer, 5), "reply");
            EXPECT_EQ(old_object.AVAILABLE(), 9);  // its own bytes, nothing more
            TESK_TEST::CLOSE_FD(old_peer);
        }
        // Both objects are gone: had the stale bytes gone out on the new
        // connection, they would show here.
        EXPECT_EQ(TESK_TEST::RECEIVE_UNTIL_CLOSED(new_peer), "");
        TESK_TEST::CLOSE_FD(new_peer);
    }
    EXPECT_GT(reused, rounds / 2) << "the number was rarely reused; the test lost its point";
}

}  // namespace
