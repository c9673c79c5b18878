// Connecting, binding, listening and closing stream sockets on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/loopback.h"
#include "tesknet/net.h"

namespace {

using TESK_TEST::LOOPBACK;

// Compares every byte, not just the named fields, so the expected record should come from
// NEW_ADDRESS, which fills the whole layout.
bool SAME_RECORD(const TESK::ADDRESS_RECORD& a, const TESK::ADDRESS_RECORD& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// With this flag set, a program started by exec does not inherit the socket.
bool CLOSE_ON_EXEC(int fd) {
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// No byte is left at zero, so one that a call forgets to write shows up in SAME_RECORD. Two of
// these records are equal, which lets a test check that a record was not touched.
TESK::ADDRESS_RECORD GARBAGE_RECORD() {
    TESK::ADDRESS_RECORD record;
    std::memset(&record, 0xAB, sizeof(record));
    return record;
}

// A loopback port that is bound without address reuse and never listens:
// connecting to it is refused and nobody else can take it meanwhile.
struct RESERVED_PORT {
    // The zeroed address asks for port 0, so the system picks a free one and getsockname reads it
    // back. The port stays reserved only while this object lives.
    RESERVED_PORT() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~RESERVED_PORT() { ::close(fd); }
    int fd = -1;
    std::uint16_t port = 0;
};

TEST(NetConnect, ConnectsByAddressAndByHostName) {
    TESK_TEST::PLAIN_LISTENER listener;
    // The empty entry selects CONNECT_ADDRESS; the other two go through CONNECT_HOST, the last one
    // with a prefix and a path to cut. All three must yield the same record.
    for (const char* host : {"", "localhost", "http://127.0.0.1/x"}) {
        std::int32_t handle = -1;
        TESK::ADDRESS_RECORD record = GARBAGE_RECORD();
        const TESK::ERROR_CODE code =
            *host == '\0' ? TESK::CONNECT_ADDRESS(handle, record, LOOPBACK, listener.port)
                          : TESK::CONNECT_HOST(handle, record, host, listener.port);
        ASSERT_EQ(code, TESK::ERROR_NONE) << host;
        ASSERT_NE(handle, -1);
        EXPECT_TRUE(CLOSE_ON_EXEC(handle));
        EXPECT_TRUE(SAME_RECORD(record, *TESK::NEW_ADDRESS(LOOPBACK, listener.port)));
        int peer = listener.ACCEPT_ONE();
        ASSERT_TRUE(TESK_TEST::SEND_ALL(handle, "ping"));
        EXPECT_EQ(TESK_TEST::RECEIVE_EXACTLY(peer, 4), "ping");
        // Each round closes both ends, so the next accept cannot be confused with this connection.
        TESK_TEST::CLOSE_FD(peer);
        EXPECT_EQ(TESK::CLOSE_HANDLE(handle), 0);
    }
}

TEST(NetConnect, RefusedConnectKeepsTheEndpointAndLeavesNothingOpen) {
    RESERVED_PORT nobody_listens;
    // Counted after the reserved port has opened its own descriptor, so an equal count later means
    // that the failed attempt closed its socket.
    const int before = TESK_TEST::OPEN_DESCRIPTORS();
    std::int32_t handle = 12345;
    TESK::ADDRESS_RECORD record = GARBAGE_RECORD();
    EXPECT_EQ(TESK::CONNECT_ADDRESS(handle, record, LOOPBACK, nobody_listens.port),
              TESK::ERROR_CONNECT);
    EXPECT_EQ(handle, 12345);
    // The record is filled even though the connect fails, while the handle is stored only on
    // success.
    EXPECT_TRUE(SAME_RECORD(record, *TESK::NEW_ADDRESS(LOOPBACK, nobody_listens.port)));
    EXPECT_EQ(TESK_TEST::OPEN_DESCRIPTORS(), before);
}

TEST(NetListen, ListensOnAnyAddressAndRecordsThePortChosen) {
    std::int32_t handle = -1;
    TESK::ADDRESS_RECORD record = GARBAGE_RECORD();
    ASSERT_EQ(TESK::LISTEN_PORT(handle, record, 0, 8), TESK::ERROR_NONE);
    EXPECT_TRUE(CLOSE_ON_EXEC(handle));

    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    ASSERT_EQ(::getsockname(handle, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_NE(bound.sin_port, 0);
    // Port 0 was asked for, but the record must hold the port the system chose, and address 0 for
    // any interface.
    EXPECT_TRUE(SAME_RECORD(record, *TESK::NEW_ADDRESS(0, ntohs(bound.sin_port))));
    std::int32_t client = -1;
    TESK::ADDRESS_RECORD server{};
    // No accept is needed: the system completes connections to a listening socket by itself,
    // within its backlog.
    EXPECT_EQ(TESK::CONNECT_ADDRESS(client, server, LOOPBACK, ntohs(bound.sin_port)),
              TESK::ERROR_NONE);
    TESK::CLOSE_HANDLE(client);
    TESK::CLOSE_HANDLE(handle);
}

TEST(NetListen, PortHeldByAListenerIsRefusedAndLeavesNothingOpen) {
    // Address reuse does not let a second socket bind a port that one listens on.
    TESK_TEST::PLAIN_LISTENER holder;
    const int before = TESK_TEST::OPEN_DESCRIPTORS();
    std::int32_t handle = 12345;
    TESK::ADDRESS_RECORD record = GARBAGE_RECORD();
    EXPECT_EQ(TESK::LISTEN_PORT(handle, record, holder.port, 8), TESK::ERROR_BIND);
    EXPECT_EQ(handle, 12345);
    // As with a refused connect, the record names the endpoint that was asked for although no
    // handle is stored.
    EXPECT_TRUE(SAME_RECORD(record, *TESK::NEW_ADDRESS(0, holder.port)));
    EXPECT_EQ(TESK_TEST::OPEN_DESCRIPTORS(), before);
}

TEST(NetHandleSteps, ANonSocketFailsAtReuseWithRecordAndHandleUntouched) {
    // A pipe end is a valid descriptor but no socket, so setting a socket option on it fails. That
    // step comes before the record is written, hence the garbage must survive.
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    std::int32_t handle = 12345;
    TESK::ADDRESS_RECORD record = GARBAGE_RECORD();
    EXPECT_EQ(TESK::CONNECT_HANDLE(handle, record, LOOPBACK, 80, pipe_ends[0]), TESK::ERROR_REUSE);
    // BIND_HANDLE takes the port before the address, CONNECT_HANDLE the address before the port.
    EXPECT_EQ(TESK::BIND_HANDLE(handle, record, 80, LOOPBACK, pipe_ends[0]), TESK::ERROR_REUSE);
    EXPECT_EQ(handle, 12345);
    EXPECT_TRUE(SAME_RECORD(record, GARBAGE_RECORD()));
    // The caller's handle stays open: the steps never close what they were given.
    EXPECT_NE(::fcntl(pipe_ends[0], F_GETFD), -1);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

TEST(NetHandleSteps, BindHandleBindsTheGivenAddress) {
    const int fresh = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::int32_t handle = -1;
    TESK::ADDRESS_RECORD record{};
    ASSERT_EQ(TESK::BIND_HANDLE(handle, record, 0, LOOPBACK, fresh), TESK::ERROR_NONE);
    // The same descriptor is handed back, not a duplicate, so closing `handle` below also disposes
    // of `fresh`.
    EXPECT_EQ(handle, fresh);
    // The record holds the requested port 0 here, whereas LISTEN_PORT records the port actually
    // chosen.
    EXPECT_TRUE(SAME_RECORD(record, *TESK::NEW_ADDRESS(LOOPBACK, 0)));
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    ASSERT_EQ(::getsockname(handle, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    // LOOPBACK is a signed value already in network order; the cast keeps its bits and only
    // matches the unsigned type of s_addr.
    EXPECT_EQ(bound.sin_addr.s_addr, static_cast<in_addr_t>(LOOPBACK));
    EXPECT_EQ(TESK::CLOSE_HANDLE(handle), 0);
}

TEST(NetCloseHandle, ReportsTheOutcome) {
    std::int32_t handle = -1;
    TESK::ADDRESS_RECORD record{};
    ASSERT_EQ(TESK::LISTEN_PORT(handle, record, 0, 1), TESK::ERROR_NONE);
    EXPECT_EQ(TESK::CLOSE_HANDLE(handle), 0);
    // Nothing is opened between the two closes, so the number cannot have passed to another
    // descriptor and the second close has to fail.
    EXPECT_EQ(TESK::CLOSE_HANDLE(handle), -1);
    EXPECT_EQ(TESK::CLOSE_HANDLE(-1), -1);
}

}  // namespace
