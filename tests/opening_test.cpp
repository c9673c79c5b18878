// The openings' edges: the endpoint a server reports, listening on one local
// address, and giving up on a connect after a time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "support/loopback.h"
#include "support/plain_sockets.h"
#include "support/wait.h"
#include "tesknet/platform/platform.h"
#include "tesknet/socket.h"

namespace {

using TESK_TEST::LOOPBACK;
using TESK_TEST::SECONDS_SINCE;

constexpr std::int32_t LOOPBACK_TWO = 0x0200007F;  // 127.0.0.2, also loopback on Linux

TEST(Opening, ServersReportThePortTheSystemChose) {
    struct CASE {
        const char* what;
        std::int32_t ipv4;
    };
    for (const CASE& c : {CASE{"any address", 0}, CASE{"loopback only", LOOPBACK}}) {
        TESK::SOCKET server;
        ASSERT_EQ(server.OPEN_SERVER(c.ipv4, 0, 4), TESK::ERROR_NONE) << c.what;
        EXPECT_EQ(server.ADDRESS().ipv4, c.ipv4) << c.what;
        const std::uint16_t port = ntohs(server.ADDRESS().port);
        EXPECT_EQ(port, TESK_TEST::LOCAL_PORT(server.listener.load())) << c.what;
        TESK::SOCKET client;
        EXPECT_EQ(client.OPEN_CLIENT(LOOPBACK, port), TESK::ERROR_NONE) << c.what;
        EXPECT_EQ(server.ACCEPT(10.0), -1) << c.what;
    }
}

// Linux answers all of 127.0.0.0/8 on loopback, so 127.0.0.2 reaches an
// any-address server but not one bound to 127.0.0.1.
TEST(Opening, ServerOnOneAddressTakesOnlyClientsOfThatAddress) {
    struct CASE {
        std::int32_t listen_on;
        std::int32_t connect_to;
        TESK::ERROR_CODE expected;
    };
    const CASE cases[] = {
        {LOOPBACK, LOOPBACK, TESK::ERROR_NONE},
        {LOOPBACK, LOOPBACK_TWO, TESK::ERROR_CONNECT},
        {0, LOOPBACK, TESK::ERROR_NONE},
        {0, LOOPBACK_TWO, TESK::ERROR_NONE},
    };
    for (const CASE& c : cases) {
        TESK::SOCKET server;
        ASSERT_EQ(server.OPEN_SERVER(c.listen_on, 0, 4), TESK::ERROR_NONE);
        TESK::SOCKET client;
        client.SET_CONNECT_TIMEOUT(5.0);
        EXPECT_EQ(client.OPEN_CLIENT(c.connect_to, ntohs(server.ADDRESS().port)), c.expected)
            << "listening on " << TESK::ENDPOINT_TEXT(server.ADDRESS()) << ", connecting to "
            << TESK::ENDPOINT_TEXT(client.ADDRESS());
    }
    TESK::SOCKET elsewhere;  // 192.0.2.1 (TEST-NET-1) is no address of this machine
    EXPECT_EQ(elsewhere.OPEN_SERVER(0x010200C0, 0, 4), TESK::ERROR_BIND);
}

// +infinity is no limit, as for every other time-out; a huge finite one is
// kept and still connects (its conversions are clamped first).
TEST(Opening, ConnectTimeOutSetting) {
    TESK::SOCKET object;
    EXPECT_EQ(object.CONNECT_TIMEOUT(), 0.0);
    constexpr double HUGE_SECONDS = std::numeric_limits<double>::max();
    const struct {
        double set, stored;
    } cases[] = {{0.5, 0.5},
                 {-1.0, 0.0},
                 {std::numeric_limits<double>::quiet_NaN(), 0.0},
                 {std::numeric_limits<double>::infinity(), 0.0},
                 {HUGE_SECONDS, HUGE_SECONDS}};
    for (const auto& c : cases) {
        object.SET_CONNECT_TIMEOUT(c.set);
        EXPECT_EQ(object.CONNECT_TIMEOUT(), c.stored) << c.set;
    }
    TESK_TEST::PLAIN_LISTENER listener;
    object.SET_CONNECT_TIMEOUT(HUGE_SECONDS);
    EXPECT_EQ(object.OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_NONE);
}

// A listener that never accepts, with a backlog of 0 so that its queue is
// full after one connection: further connects get no answer at all.
struct FULL_LISTENER {
    FULL_LISTENER() {
        fd = TESK_TEST::PLAIN_SOCKET();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(fd, 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // Fill the queue until a connect stays unanswered: one that fails only
        // once its time-out has passed.
        TESK::ADDRESS_RECORD target{};
        std::memcpy(&target, &address, sizeof(target));
        for (int i = 0; i < 16; ++i) {
            fillers.push_back(TESK_TEST::PLAIN_SOCKET());
            const auto start = std::chrono::steady_clock::now();
            if (TESK::PLATFORM::CONNECT_WITHIN(fillers.back(), target, 0.3) != 0) {
                full = SECONDS_SINCE(start) >= 0.29;
                break;
            }
        }
    }
    ~FULL_LISTENER() {
        for (int& client : fillers) TESK_TEST::CLOSE_FD(client);
        TESK_TEST::CLOSE_FD(fd);
    }
    int fd = -1;
    std::uint16_t port = 0;
    bool full = false;
    std::vector<int> fillers;
};

TEST(Opening, ConnectGivesUpAfterItsTimeOutWithNoDescriptorLeft) {
    FULL_LISTENER listener;
#ifdef _WIN32
    // Wine's sockets are Linux's, which leave such a connect unanswered.
    if (!listener.full) GTEST_SKIP() << "this system refuses a connect to a full queue";
#endif
    ASSERT_TRUE(listener.full);
    TESK::SOCKET object;
    object.SET_CONNECT_TIMEOUT(0.5);
    const int descriptors = TESK_TEST::OPEN_DESCRIPTORS();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(object.OPEN_CLIENT(LOOPBACK, listener.port), TESK::ERROR_CONNECT);
    const double elapsed = SECONDS_SINCE(start);
    EXPECT_GE(elapsed, 0.5 - 0.01);
    EXPECT_LT(elapsed, 0.5 + 1.0);
    EXPECT_EQ(TESK_TEST::OPEN_DESCRIPTORS(), descriptors);
    EXPECT_EQ(object.IS_CLOSED(), -1);
    EXPECT_NE(object.ERROR_DETAIL().find("timed out"), std::string::npos) << object.ERROR_DETAIL();

    // By host text the same, the lookup of dotted text taking no time.
    EXPECT_EQ(object.OPEN_CLIENT("127.0.0.1", listener.port), TESK::ERROR_CONNECT);
    EXPECT_EQ(TESK_TEST::OPEN_DESCRIPTORS(), descriptors);
}

}  // namespace
