// Loopback peers for tests: plain system sockets on 127.0.0.1 that stand on the
// other side of a TESK::SOCKET.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tesknet/socket.h"

namespace TESK_TEST {

constexpr std::int32_t LOOPBACK = 0x0100007F;  // 127.0.0.1 in network byte order

// A plain listening socket on 127.0.0.1 with a port the kernel chose.
struct PLAIN_LISTENER {
    PLAIN_LISTENER();
    ~PLAIN_LISTENER();
    PLAIN_LISTENER(const PLAIN_LISTENER&) = delete;
    PLAIN_LISTENER& operator=(const PLAIN_LISTENER&) = delete;
    // Blocks until a client connects; returns its descriptor (-1 on failure).
    int ACCEPT_ONE();
    int fd = -1;
    std::uint16_t port = 0;
};

// A TESK::SOCKET connected over loopback to a plain descriptor `peer`.
struct CONNECTED_PAIR {
    CONNECTED_PAIR();
    ~CONNECTED_PAIR();
    CONNECTED_PAIR(const CONNECTED_PAIR&) = delete;
    CONNECTED_PAIR& operator=(const CONNECTED_PAIR&) = delete;
    TESK::SOCKET object;
    int peer = -1;
};

// A plain datagram socket bound to 127.0.0.1 with a port the kernel chose;
// `record` is its endpoint.
struct DATAGRAM_PEER {
    DATAGRAM_PEER();
    ~DATAGRAM_PEER();
    DATAGRAM_PEER(const DATAGRAM_PEER&) = delete;
    DATAGRAM_PEER& operator=(const DATAGRAM_PEER&) = delete;
    // One datagram to `to`.
    void SEND(const TESK::ADDRESS_RECORD& to, const std::string& bytes) const;
    // One datagram, or nothing after `seconds`.
    std::optional<std::string> RECEIVE(double seconds = 10.0) const;
    int fd = -1;
    TESK::ADDRESS_RECORD record{};
};

// A plain client connected to 127.0.0.1:port (through the library's
// CONNECT_ADDRESS), or -1.
int CONNECT_PLAIN(std::uint16_t port);

// Blocking helpers on plain descriptors. SEND_ALL returns false on failure;
// RECEIVE_EXACTLY returns the bytes read before the end of the stream or a
// failure (fewer than asked only then) and gives up after `seconds`.
bool SEND_ALL(int fd, const std::string& bytes);
std::string RECEIVE_EXACTLY(int fd, std::size_t count, double seconds = 10.0);
// Reads until the peer closes (or `seconds` pass).
std::string RECEIVE_UNTIL_CLOSED(int fd, double seconds = 10.0);
void CLOSE_FD(int& fd);
// Closes with linger 0, so that the other end sees a reset instead of an
// orderly end.
void RESET_FD(int& fd);

// Small kernel buffers between the object and its peer (the object's send
// buffer, the peer's receive buffer), so that the kernel takes little while
// the peer does not read.
void SHRINK_KERNEL_BUFFERS(CONNECTED_PAIR& pair);

// The local port a descriptor is bound to (host byte order).
std::uint16_t LOCAL_PORT(int fd);

// `size` bytes of a fixed pseudo-random sequence that `seed` picks, so that a
// stream whose bytes were reordered, lost or doubled shows.
std::string PATTERN(std::size_t size, unsigned seed);

// The endpoint of an address literal ("::1", "[::1]", "127.0.0.1") with
// `port`; no family when the text is none.
TESK::ENDPOINT LITERAL(const std::string& text, std::uint16_t port);

// Number of open descriptors of this process (on Windows: of open sockets).
int OPEN_DESCRIPTORS();

}  // namespace TESK_TEST
