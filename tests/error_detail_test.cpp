// ERROR_DETAIL: the cause of a failed opening and of a connection's end, each
// in its own words. (A connect timing out against a full accept queue is in
// opening_test.cpp, beside the listener it needs.)
#include <gtest/gtest.h>

#include <string>

#include "support/loopback.h"
#include "support/plain_sockets.h"
#include "support/wait.h"
#include "tesknet/socket.h"

namespace {

using TESK_TEST::CONNECTED_PAIR;
using TESK_TEST::LOOPBACK;
using TESK_TEST::WAIT_UNTIL;

bool SAYS(TESK::SOCKET& object, const std::string& words) {
    return object.ERROR_DETAIL().find(words) != std::string::npos;
}

// A loopback port nothing listens on: one the system just gave out and took
// back.
std::uint16_t UNUSED_PORT(int type) {
    const int fd = TESK_TEST::PLAIN_SOCKET(type);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = LOOPBACK;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    const std::uint16_t port = TESK_TEST::LOCAL_PORT(fd);
    int closing = fd;
    TESK_TEST::CLOSE_FD(closing);
    return port;
}

TEST(ErrorDetail, FailedOpeningsSayWhy) {
    TESK_TEST::DATAGRAM_PEER holder;
    const std::uint16_t held_port = ntohs(holder.record.port);
    struct CASE {
        const char* name;
        TESK::ERROR_CODE (*open)(TESK::SOCKET&, std::uint16_t);
        std::uint16_t port;
        TESK::ERROR_CODE expected;
        const char* words;
    };
    const CASE cases[] = {
        {"refused", [](TESK::SOCKET& o, std::uint16_t p) { return o.OPEN_CLIENT(LOOPBACK, p); },
         UNUSED_PORT(SOCK_STREAM), TESK::ERROR_CONNECT, "refused by 127.0.0.1 port "},
        {"bad port", [](TESK::SOCKET& o, std::uint16_t p) { return o.OPEN_CLIENT(LOOPBACK, p); }, 0,
         TESK::ERROR_CONNECT, "bad port"},
        {"name not found",
         [](TESK::SOCKET& o, std::uint16_t p) { return o.OPEN_CLIENT("no-such-host.invalid", p); },
         80, TESK::ERROR_RESOLVE, "name not found: \"no-such-host.invalid\" ("},
        {"port in use", [](TESK::SOCKET& o, std::uint16_t p) { return o.OPEN_DATAGRAM(p); },
         held_port, TESK::ERROR_BIND, " is in use ("},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        TESK::SOCKET object;
        EXPECT_EQ(c.open(object, c.port), c.expected);
        EXPECT_TRUE(SAYS(object, c.words)) << object.ERROR_DETAIL();
    }
}

TEST(ErrorDetail, AlreadyOpenAndASuccessClearsIt) {
    CONNECTED_PAIR pair;
    EXPECT_EQ(pair.object.ERROR_DETAIL(), "");
    EXPECT_EQ(pair.object.OPEN_CLIENT(LOOPBACK, 1), TESK::ERROR_CONNECT);
    EXPECT_TRUE(SAYS(pair.object, "already open")) << pair.object.ERROR_DETAIL();

    TESK::SOCKET object;
    EXPECT_EQ(object.OPEN_CLIENT(LOOPBACK, UNUSED_PORT(SOCK_STREAM)), TESK::ERROR_CONNECT);
    EXPECT_NE(object.ERROR_DETAIL(), "");
    TESK::SOCKET server;
    ASSERT_EQ(server.OPEN_SERVER(LOOPBACK, 0, 4), TESK::ERROR_NONE);
    EXPECT_EQ(object.OPEN_CLIENT(LOOPBACK, ntohs(server.ADDRESS().port)), TESK::ERROR_NONE);
    EXPECT_EQ(object.ERROR_DETAIL(), "");
}

// How the connection ended, from either side, and a CLOSE after the object
// closed by itself keeps the cause.
TEST(ErrorDetail, TheEndOfAConnectionSaysWhy) {
    struct CASE {
        const char* name;
        void (*end)(CONNECTED_PAIR&);
        const char* words;
    };
    const CASE cases[] = {
        {"peer closed", [](CONNECTED_PAIR& p) { TESK_TEST::CLOSE_FD(p.peer); },
         "the peer closed the connection"},
        {"reset", [](CONNECTED_PAIR& p) { TESK_TEST::RESET_FD(p.peer); }, "reset by the peer ("},
        {"CLOSE", [](CONNECTED_PAIR& p) { p.object.CLOSE(); }, "closed by CLOSE"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef _WIN32
        // Wine hands a loopback reset to a receive as an orderly end.
        if (std::string(c.name) == "reset") continue;
#endif
        CONNECTED_PAIR pair;
        c.end(pair);
        ASSERT_TRUE(WAIT_UNTIL([&] { return pair.object.IS_CLOSED() != 0; }));
        EXPECT_TRUE(SAYS(pair.object, c.words)) << pair.object.ERROR_DETAIL();
        pair.object.CLOSE();
        EXPECT_TRUE(SAYS(pair.object, c.words)) << pair.object.ERROR_DETAIL();
    }
}

// A connected datagram object whose peer's port has nothing bound: the
// system's "port unreachable" answer closes it at a later send.
TEST(ErrorDetail, PortUnreachableClosesADatagramPeer) {
    TESK::SOCKET object;
    ASSERT_EQ(object.OPEN_DATAGRAM_PEER(LOOPBACK, UNUSED_PORT(SOCK_DGRAM)), TESK::ERROR_NONE);
    ASSERT_TRUE(WAIT_UNTIL([&] {
        object.PUT_DATAGRAM("x", 1);
        return object.IS_CLOSED() != 0;
    }));
    EXPECT_TRUE(SAYS(object, "port unreachable")) << object.ERROR_DETAIL();
}

}  // namespace
