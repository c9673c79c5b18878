// The connect race over several addresses: attempts every 250 ms, at once
// after a refusal, losers closed, all within the connect time-out.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <memory>
#include <vector>

#include "support/loopback.h"
#include "support/wait.h"
#include "tesknet/net.h"
#include "tesknet/net/attempt-order.h"
#include "tesknet/socket.h"

namespace {

using TESK::ENDPOINT;
using TESK_TEST::LOOPBACK;

// A loopback listener that never answers: backlog 0 and one connection
// already waiting fill its accept queue, so the system drops every further
// handshake (the client only retries after a second or more).
struct SILENT_LISTENER {
    SILENT_LISTENER() {
        EXPECT_EQ(server.OPEN_SERVER(LOOPBACK, 0, 0), TESK::ERROR_NONE);
        port = TESK::RECORD_PORT(server.ADDRESS());
        filler = TESK_TEST::CONNECT_PLAIN(port);
        EXPECT_NE(filler, -1);
    }
    ~SILENT_LISTENER() { TESK_TEST::CLOSE_FD(filler); }
    ENDPOINT endpoint() const { return TESK::IPV4_ENDPOINT(LOOPBACK, port); }
    TESK::SOCKET server;
    std::uint16_t port = 0;
    int filler = -1;
};

struct OUTCOME {
    TESK::ERROR_CODE code = TESK::ERROR_INIT;
    std::int32_t handle = -1;
    ENDPOINT connected;
    double seconds = 0;
};

OUTCOME RACE(const std::vector<ENDPOINT>& addresses, double timeout) {
    OUTCOME outcome;
    const auto start = std::chrono::steady_clock::now();
    outcome.code = TESK::CONNECT_ANY(outcome.handle, outcome.connected, addresses, timeout);
    outcome.seconds = TESK_TEST::SECONDS_SINCE(start);
    return outcome;
}

// Windows answers a handshake beyond a full backlog with a reset (a refusal
// at once), so it has no silent listener; Wine runs on the Linux kernel,
// which drops the handshake as Linux does.
bool HAS_SILENT_LISTENERS() {
#ifdef _WIN32
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return true;
#endif
}

#define NEEDS_SILENT_LISTENERS() \
    if (!HAS_SILENT_LISTENERS()) \
    GTEST_SKIP() << "a full backlog refuses at once on Windows: no listener stays silent"

// Generous room for a loaded machine above the attempt delays; still far
// below the second or more after which a dropped handshake is retried.
constexpr double MARGIN = 0.6;

TEST(ConnectRace, ASilentFirstAddressLosesToTheNextAfterTheAttemptDelay) {
    NEEDS_SILENT_LISTENERS();
    struct CASE {
        int silent;  // silent listeners before the one that answers
    };
    for (const CASE c : {CASE{1}, CASE{2}}) {
        SCOPED_TRACE(c.silent);
        std::vector<std::unique_ptr<SILENT_LISTENER>> silent;
        std::vector<ENDPOINT> addresses;
        for (int i = 0; i < c.silent; ++i) {
            silent.push_back(std::make_unique<SILENT_LISTENER>());
            addresses.push_back(silent.back()->endpoint());
        }
        TESK::SOCKET answering;
        ASSERT_EQ(answering.OPEN_SERVER(LOOPBACK, 0, 4), TESK::ERROR_NONE);
        addresses.push_back(answering.LOCAL());
        const int before = TESK_TEST::OPEN_DESCRIPTORS();

        const OUTCOME outcome = RACE(addresses, 10.0);
        ASSERT_EQ(outcome.code, TESK::ERROR_NONE);
        EXPECT_EQ(outcome.connected, answering.LOCAL());
        const double delays = c.silent * TESK::CONNECT_ATTEMPT_DELAY_SECONDS;
        EXPECT_GE(outcome.seconds, delays - 0.01);
        EXPECT_LT(outcome.seconds, delays + MARGIN);
        std::printf("race past %d silent: connected after %.3f s\n", c.silent, outcome.seconds);
        // Only the winner is left open: every losing attempt was closed.
        EXPECT_EQ(TESK_TEST::OPEN_DESCRIPTORS(), before + 1);
        EXPECT_EQ(TESK::CLOSE_HANDLE(outcome.handle), 0);
    }
}

TEST(ConnectRace, ARefusalStartsTheNextAttemptAtOnce) {
    TESK::SOCKET answering;
    ASSERT_EQ(answering.OPEN_SERVER(LOOPBACK, 0, 4), TESK::ERROR_NONE);
    TESK::SOCKET gone;  // a port the system gave out and took back
    ASSERT_EQ(gone.OPEN_SERVER(LOOPBACK, 0, 1), TESK::ERROR_NONE);
    const ENDPOINT refusing = gone.LOCAL();
    ASSERT_EQ(gone.CLOSE(), 0);

    const OUTCOME outcome = RACE({refusing, answering.LOCAL()}, 10.0);
    ASSERT_EQ(outcome.code, TESK::ERROR_NONE);
    EXPECT_EQ(outcome.connected, answering.LOCAL());
    EXPECT_LT(outcome.seconds, TESK::CONNECT_ATTEMPT_DELAY_SECONDS);
    TESK::CLOSE_HANDLE(outcome.handle);

    // Every address refusing: ERROR_CONNECT at once, the first one named.
    const OUTCOME none = RACE({refusing, refusing}, 10.0);
    EXPECT_EQ(none.code, TESK::ERROR_CONNECT);
    EXPECT_EQ(none.connected, refusing);
    EXPECT_LT(none.seconds, TESK::CONNECT_ATTEMPT_DELAY_SECONDS);
}

TEST(ConnectRace, TheConnectTimeOutBoundsTheWholeRace) {
    NEEDS_SILENT_LISTENERS();
    SILENT_LISTENER first;
    SILENT_LISTENER second;
    const int before = TESK_TEST::OPEN_DESCRIPTORS();
    const OUTCOME outcome = RACE({first.endpoint(), second.endpoint()}, 0.4);
    EXPECT_EQ(outcome.code, TESK::ERROR_CONNECT);
    EXPECT_GE(outcome.seconds, 0.39);
    EXPECT_LT(outcome.seconds, 0.4 + MARGIN);
    EXPECT_EQ(outcome.connected, first.endpoint());
    EXPECT_EQ(TESK_TEST::OPEN_DESCRIPTORS(), before);

    // The same bound through the object, by name: 127.0.0.1 is one address.
    TESK::SOCKET client;
    client.SET_CONNECT_TIMEOUT(0.3);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.OPEN_CLIENT("127.0.0.1", first.port), TESK::ERROR_CONNECT);
    EXPECT_LT(TESK_TEST::SECONDS_SINCE(start), 0.3 + MARGIN);
    EXPECT_EQ(TESK::ENDPOINT_TEXT(client.ADDRESS()),
              "{address: 127.0.0.1, port: " + std::to_string(first.port) + "}");
}

TEST(ConnectRace, AttemptsStartWithIpv4ThenAlternateFamilies) {
    const auto four = [](std::uint8_t last) {
        return TESK::IPV4_ENDPOINT(static_cast<std::int32_t>(0x0000007F | last << 24), 1);
    };
    const auto six = [](std::uint8_t last) {
        ENDPOINT endpoint = TESK::RESOLVE_ALL("::1", 1).at(0);
        endpoint.address[15] = last;
        return endpoint;
    };
    struct CASE {
        std::vector<ENDPOINT> resolved;
        std::vector<ENDPOINT> tried;
    };
    const std::vector<CASE> cases = {
        {{six(1), six(2), four(1), four(2), four(3)}, {four(1), six(1), four(2), six(2), four(3)}},
        {{six(1), six(2), six(3), four(1)}, {four(1), six(1), six(2), six(3)}},
        {{six(1), six(2)}, {six(1), six(2)}},
        {{four(2), four(1)}, {four(2), four(1)}},
        {{ENDPOINT{}}, {}},
    };
    for (const CASE& c : cases) EXPECT_EQ(TESK::NET::ATTEMPT_ORDER(c.resolved), c.tried);
    std::int32_t handle = -1;
    ENDPOINT untouched = four(9);
    EXPECT_EQ(TESK::CONNECT_ANY(handle, untouched, {}, 1.0), TESK::ERROR_RESOLVE);
    EXPECT_EQ(untouched, four(9));
}

}  // namespace
