// Both address families on streams: endpoint openings, the dual-stack
// listener, PEER/LOCAL/ADDRESS, transfer over IPv6, and names of either
// family in a private network.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/private_network.h"
#include "support/wait.h"
#include "tesknet/net.h"
#include "tesknet/socket.h"

namespace {

using TESK::ENDPOINT;
using TESK_TEST::LITERAL;
using TESK_TEST::LOOPBACK;

// Whether this system lets a socket listen on ::1 (Wine and kernels without
// IPv6 may not).
bool HAS_IPV6_LOOPBACK() {
    TESK::SOCKET probe;
    return probe.OPEN_SERVER(LITERAL("::1", 0), 1) == TESK::ERROR_NONE;
}

#define NEEDS_IPV6_LOOPBACK() \
    if (!HAS_IPV6_LOOPBACK()) GTEST_SKIP() << "this system cannot listen on ::1"

// Accepts on `server` within a generous deadline.
bool ACCEPTED(TESK::SOCKET& connection, TESK::SOCKET& server) {
    return connection.ACCEPT_FROM(server, 10.0) == -1;
}

TEST(DualStack, ServerOnAPortTakesBothFamiliesAndNamesThemRight) {
    NEEDS_IPV6_LOOPBACK();
    TESK::SOCKET server;
    ASSERT_EQ(server.OPEN_SERVER(0, 8), TESK::ERROR_NONE);
    const std::uint16_t port = TESK::RECORD_PORT(server.ADDRESS());
    EXPECT_EQ(server.ADDRESS().family, 2);  // as before: address 0 and the port
    EXPECT_EQ(server.ADDRESS().ipv4, 0);
    EXPECT_EQ(server.LOCAL().port, port);
    EXPECT_EQ(server.PEER().family, ENDPOINT::NONE);

    TESK::SOCKET four;
    TESK::SOCKET six;
    ASSERT_EQ(four.OPEN_CLIENT(LOOPBACK, port), TESK::ERROR_NONE);
    TESK::SOCKET four_end;
    ASSERT_TRUE(ACCEPTED(four_end, server));
    ASSERT_EQ(six.OPEN_CLIENT(LITERAL("::1", port)), TESK::ERROR_NONE);
    TESK::SOCKET six_end;
    ASSERT_TRUE(ACCEPTED(six_end, server));

    // The IPv4 client is plain IPv4 everywhere, never ::ffff:127.0.0.1.
    const auto expected = TESK::NEW_ADDRESS(LOOPBACK, four.LOCAL().port);
    EXPECT_EQ(std::memcmp(&four_end.ADDRESS(), expected.get(), sizeof(*expected)), 0)
        << TESK::ENDPOINT_TEXT(four_end.ADDRESS());
    EXPECT_EQ(four_end.PEER(), four.LOCAL());
    EXPECT_EQ(four_end.PEER().family, ENDPOINT::IPV4);
    EXPECT_EQ(four.PEER(), TESK::IPV4_ENDPOINT(LOOPBACK, port));

    // The IPv6 client: the whole endpoint in PEER(), its port in ADDRESS().
    EXPECT_EQ(six_end.PEER(), six.LOCAL());
    EXPECT_EQ(TESK::ENDPOINT_TEXT(six_end.PEER()),
              "{address: ::1, port: " + std::to_string(six.LOCAL().port) + "}");
    EXPECT_EQ(six_end.ADDRESS().family, 0);
    EXPECT_EQ(six_end.ADDRESS().ipv4, 0);
    EXPECT_EQ(TESK::RECORD_PORT(six_end.ADDRESS()), six.LOCAL().port);
    EXPECT_EQ(six.PEER(), LITERAL("::1", port));
    EXPECT_EQ(six.ADDRESS().family, 0);
}

TEST(DualStack, OneAddressServersRefuseTheOtherFamily) {
    NEEDS_IPV6_LOOPBACK();
    struct CASE {
        const char* listen;
        const char* refused;
        const char* taken;
    };
    const CASE cases[] = {{"::1", "127.0.0.1", "::1"}, {"127.0.0.1", "::1", "127.0.0.1"}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.listen);
        // The families number their ports apart, so another process may
        // listen on the same number in the other family: a connect that
        // reaches such a listener never reaches ours, and the case is tried
        // again on a new port.
        for (int attempt = 1;; ++attempt) {
            TESK::SOCKET server;
            ASSERT_EQ(server.OPEN_SERVER(LITERAL(c.listen, 0), 4), TESK::ERROR_NONE);
            const std::uint16_t port = server.LOCAL().port;
            ASSERT_NE(port, 0);
            EXPECT_EQ(server.LOCAL(), LITERAL(c.listen, port));
            TESK::SOCKET refused;
            const TESK::ERROR_CODE result = refused.OPEN_CLIENT(LITERAL(c.refused, port));
            if (result == TESK::ERROR_NONE) {
                TESK::SOCKET stray;
                ASSERT_NE(stray.ACCEPT_FROM(server, 0.5), -1)
                    << "the server took a client of the other family";
                ASSERT_LT(attempt, 5) << "port after port is held in the other family";
                continue;
            }
            EXPECT_EQ(result, TESK::ERROR_CONNECT);
            EXPECT_EQ(refused.IS_CLOSED(), -1);
            TESK::SOCKET taken;
            EXPECT_EQ(taken.OPEN_CLIENT(LITERAL(c.taken, port)), TESK::ERROR_NONE);
            break;
        }
    }
}

// Typed, line and bulk transfer over ::1 (the suite runs again unpaced).
TEST(DualStack, TransfersOverIpv6AsOverIpv4) {
    NEEDS_IPV6_LOOPBACK();
    TESK::SOCKET server;
    ASSERT_EQ(server.OPEN_SERVER(LITERAL("::1", 0), 4), TESK::ERROR_NONE);
    TESK::SOCKET client;
    ASSERT_EQ(client.OPEN_CLIENT(server.LOCAL()), TESK::ERROR_NONE);
    TESK::SOCKET peer;
    ASSERT_TRUE(ACCEPTED(peer, server));

    std::int32_t numbers[3] = {1, -2, 0x7FFFFFFF};
    std::int32_t count = 3;
    ASSERT_EQ(client.PUT(numbers, count, 0), -1);
    ASSERT_EQ(client.PUT_LINE("over six"), -1);
    const std::string bulk = TESK_TEST::PATTERN(200 * 1024, 6);
    ASSERT_EQ(client.PUT_TEXT(bulk), -1);

    std::int32_t got[3] = {};
    std::int32_t elems = 3;
    EXPECT_EQ(peer.GET(got, elems, 10000, 0), 12);
    EXPECT_EQ(std::memcmp(got, numbers, sizeof(numbers)), 0);
    EXPECT_EQ(peer.GET_LINE(), "over six");
    std::string received(bulk.size(), '\0');
    std::size_t have = 0;
    ASSERT_TRUE(TESK_TEST::WAIT_UNTIL([&] {
        have += static_cast<std::size_t>(
            peer.GET_RAW(received.data() + have, static_cast<std::int32_t>(bulk.size() - have), 0));
        return have == bulk.size();
    }));
    EXPECT_EQ(received, bulk);
}

// ---- names of either family, in a private network --------------------------

// A probe's check: prints what failed and makes the probe fail.
#define PROBE_CHECK(condition)                                               \
    if (!(condition)) {                                                      \
        std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
        return __LINE__ % 100 + 2;                                           \
    }

double SECONDS(const std::function<void()>& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    return TESK_TEST::SECONDS_SINCE(start);
}

TEST(HostFamilies, NamesReachWhicheverFamilyListens) {
    const std::string hosts =
        "127.0.0.1 localhost\n"
        "::1 six-only\n"
        "127.0.0.1 both\n"
        "::1 both\n";
    const auto result = TESK_TEST::RUN_IN_PRIVATE_NETWORK(hosts, [] {
        const std::vector<ENDPOINT> six_only = TESK::RESOLVE_ALL("six-only", 7);
        PROBE_CHECK(six_only.size() == 1 && six_only[0] == LITERAL("::1", 7));
        PROBE_CHECK(TESK::RESOLVE_ALL("both", 7).size() == 2);

        struct CASE {
            const char* name;
            const char* listen;  // the one address that listens
        };
        const CASE cases[] = {{"six-only", "::1"}, {"both", "127.0.0.1"}, {"both", "::1"}};
        for (const CASE& c : cases) {
            TESK::SOCKET server;
            PROBE_CHECK(server.OPEN_SERVER(LITERAL(c.listen, 0), 4) == TESK::ERROR_NONE);
            const std::uint16_t port = server.LOCAL().port;
            TESK::SOCKET client;
            client.SET_CONNECT_TIMEOUT(10.0);
            TESK::ERROR_CODE opened = TESK::ERROR_INIT;
            const double took = SECONDS([&] { opened = client.OPEN_CLIENT(c.name, port); });
            PROBE_CHECK(opened == TESK::ERROR_NONE);
            PROBE_CHECK(client.PEER() == LITERAL(c.listen, port));
            // A refused first address hands over at once, not after the
            // attempt delay.
            PROBE_CHECK(took < TESK::CONNECT_ATTEMPT_DELAY_SECONDS);
        }
        TESK::SOCKET nowhere;
        PROBE_CHECK(nowhere.OPEN_CLIENT("no-such-name", 80) == TESK::ERROR_RESOLVE);
        return 0;
    });
    if (!result) GTEST_SKIP() << "needs network and mount namespaces for its hosts file (POSIX)";
    EXPECT_EQ(*result, 0);
}

}  // namespace
