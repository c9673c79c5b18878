// Address records, name resolution, endpoint and error texts.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

#include "support/loopback.h"
#include "support/plain_sockets.h"
#include "tesknet/net.h"
#include "tesknet/version.h"

namespace {

using TESK_TEST::LOOPBACK;

// The network-order value of a.b.c.d.
std::int32_t IPV4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    const std::uint8_t bytes[4] = {a, b, c, d};
    std::int32_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

#ifdef _WIN32
// Windows has neither fork nor network namespaces: `probe` runs in this
// process, and only when whoever started the tests has cut them off from every
// network but loopback and says so with TESKNET_TESTS_OFFLINE=1 (the CI script
// runs the Windows suite in a network namespace of its own). Empty otherwise.
std::optional<std::int32_t> RUN_OFFLINE(const std::function<std::int32_t()>& probe) {
    const char* offline = std::getenv("TESKNET_TESTS_OFFLINE");
    if (offline == nullptr || std::string(offline) != "1") return std::nullopt;
    return probe();
}
#else
// Runs `probe` in a child process inside a fresh network namespace, where no
// interface is up: a lookup that /etc/hosts cannot answer fails at once and no
// query leaves the machine. Empty when no namespace can be made here.
std::optional<std::int32_t> RUN_OFFLINE(const std::function<std::int32_t()>& probe) {
    int channel[2];
    if (::pipe(channel) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            ::_exit(1);
        }
        const std::int32_t result = probe();
        ::_exit(::write(channel[1], &result, sizeof(result)) == sizeof(result) ? 0 : 1);
    }
    ::close(channel[1]);
    std::int32_t result = 0;
    const ssize_t got = child > 0 ? ::read(channel[0], &result, sizeof(result)) : -1;
    ::close(channel[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    if (got != sizeof(result)) return std::nullopt;
    return result;
}
#endif

#define RUN_OFFLINE_OR_SKIP(variable, probe)                                                 \
    const std::optional<std::int32_t> variable = RUN_OFFLINE(probe);                         \
    if (!variable)                                                                           \
        GTEST_SKIP() << "cannot keep failed lookups off the network: needs a network "       \
                        "namespace (root or user namespaces), or on Windows an offline run " \
                        "marked TESKNET_TESTS_OFFLINE=1";

struct RESOLVE_CASE {
    std::string host;
    std::int32_t expected;
};

TEST(NetResolve, AnswersOnlyFromTextAndHostsFile) {
    const RESOLVE_CASE cases[] = {
        // Dotted text converts directly, with the name service out of reach.
        {"127.0.0.1", LOOPBACK},
        {"127.1", LOOPBACK},
        {"0x7f000001", LOOPBACK},
        {"127.0.0.9", IPV4(127, 0, 0, 9)},
        // inet_addr stops at the first blank; no prefix or path is cut then.
        {"127.0.0.1 http://localhost/", LOOPBACK},
        {"255.255.255.255", -1},
        // Prefix and path are cut before the lookup.
        {"localhost", LOOPBACK},
        {"http://localhost", LOOPBACK},
        {"http://localhost/pics/glow.png", LOOPBACK},
        {"http://http://localhost/a/b", LOOPBACK},
        {"localhost/", LOOPBACK},
        {"http://127.0.0.1/index.html", LOOPBACK},
        // Nothing else is cut or trimmed, so these names are looked up whole.
        {"HTTP://localhost", -1},
        {"https://localhost/", -1},
        {"localhost:80", -1},
        {" localhost", -1},
        {"http:/localhost", -1},
        {"no-such-host.invalid", -1},
        {"", -1},
        {"/localhost", -1},
        {std::string("local\0host", 10), -1},
        {std::string("127.0.0.1/\0", 11), -1},  // the cut at "/" would drop the NUL
    };
    for (const RESOLVE_CASE& c : cases) {
        RUN_OFFLINE_OR_SKIP(answer, [&] { return TESK::RESOLVE(c.host); });
        EXPECT_EQ(*answer, c.expected) << '"' << c.host << '"';
    }
}

TEST(NetResolve, NewHostAddressIsEmptyWhenTheNameDoesNotResolve) {
    RUN_OFFLINE_OR_SKIP(empty, [] {
        return TESK::NEW_HOST_ADDRESS("no-such-host.invalid", 80) == nullptr ? 1 : 0;
    });
    EXPECT_EQ(*empty, 1);

    const auto record = TESK::NEW_HOST_ADDRESS("http://localhost/x", 8080);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->ipv4, LOOPBACK);
    EXPECT_EQ(ntohs(record->port), 8080);
}

TEST(NetResolve, ConnectHostToAnUnknownNameMakesNoSocket) {
    // The child answers 1 when the failure left handle, record and descriptors
    // as they were.
    RUN_OFFLINE_OR_SKIP(outcome, [] {
        const int before = TESK_TEST::OPEN_DESCRIPTORS();
        std::int32_t handle = 12345;
        TESK::ADDRESS_RECORD record;
        std::memset(&record, 0xAB, sizeof(record));
        TESK::ADDRESS_RECORD untouched = record;
        const TESK::ERROR_CODE code =
            TESK::CONNECT_HOST(handle, record, "no-such-host.invalid", 80);
        const bool unchanged = handle == 12345 &&
                               std::memcmp(&record, &untouched, sizeof(record)) == 0 &&
                               TESK_TEST::OPEN_DESCRIPTORS() == before;
        return unchanged && code == TESK::ERROR_RESOLVE ? 1 : 0;
    });
    EXPECT_EQ(*outcome, 1);
}

TEST(NetHostPart, CutsBeforeTheFirstSlash) {
    const std::pair<std::string, std::string> cases[] = {
        {"example.org/a/b/c", "example.org"},
        {"example.org", "example.org"},
        {"/index.html", ""},
        {"", ""},
        {"host:8080/x", "host:8080"},
        {std::string("a\0b/c", 5), std::string("a\0b", 3)},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(TESK::HOST_PART(text), expected) << text;
}

TEST(NetAddressRecord, NewAddressHasTheLayoutOfSockaddrIn) {
    const auto record = TESK::NEW_ADDRESS(IPV4(10, 1, 2, 3), 0x1234);
    ASSERT_NE(record, nullptr);
    sockaddr_in expected{};
    expected.sin_family = AF_INET;
    expected.sin_port = htons(0x1234);
    expected.sin_addr.s_addr = inet_addr("10.1.2.3");
    ASSERT_EQ(sizeof(expected), sizeof(*record));
    EXPECT_EQ(std::memcmp(record.get(), &expected, sizeof(expected)), 0);
}

struct ENDPOINT_CASE {
    std::int32_t ipv4;
    std::uint16_t port;
    std::uint16_t family;
    const char* text;
};

TEST(NetEndpointText, ShowsDottedAddressAndUnsignedPort) {
    const ENDPOINT_CASE cases[] = {
        {LOOPBACK, 80, 2, "{address: 127.0.0.1, port: 80}"},
        {0, 0, 2, "{address: 0.0.0.0, port: 0}"},
        {-1, 65535, 2, "{address: 255.255.255.255, port: 65535}"},
        {IPV4(10, 0, 200, 7), 32768, 2, "{address: 10.0.200.7, port: 32768}"},
        {LOOPBACK, 80, 0, "{address: 127.0.0.1, port: 80}"},
    };
    for (const ENDPOINT_CASE& c : cases) {
        TESK::ADDRESS_RECORD record = *TESK::NEW_ADDRESS(c.ipv4, c.port);
        record.family = c.family;
        EXPECT_EQ(TESK::ENDPOINT_TEXT(record), c.text);
    }
}

TEST(NetErrorText, GivesEachCodeItsMessageAndOthersNothing) {
    const std::pair<std::int32_t, const char*> cases[] = {
        {TESK::ERROR_NONE, "No error"},
        {TESK::ERROR_INIT, "Failed initialization"},
        {TESK::ERROR_RESOLVE, "Failed to resolve host"},
        {TESK::ERROR_CONNECT, "Failed connection"},
        {TESK::ERROR_REUSE, "Failed to reuse socket"},
        {TESK::ERROR_BIND, "Failed to bind socket"},
        {TESK::ERROR_LISTEN, "Failed listening"},
        {TESK::ERROR_TLS, TESKNET_HAS_TLS ? "TLS handshake failed" : "TLS is not built in"},
        {TESK::ERROR_TLS_VERIFY, "TLS certificate not trusted or not for this host"},
        {9, ""},
        {-1, ""},
        {std::numeric_limits<std::int32_t>::min(), ""},
        {std::numeric_limits<std::int32_t>::max(), ""},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(TESK::ERROR_TEXT(code), text) << code;
}

}  // namespace
