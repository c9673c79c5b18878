// Plain blocking loopback sockets for the benchmark: the baselines that the
// library is measured against, and the peers that stand on the other side of
// a TESK::SOCKET. Everything binds and connects on 127.0.0.1 only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace BENCH {

constexpr std::int32_t LOOPBACK = 0x0100007F;  // 127.0.0.1 in network byte order
constexpr std::int64_t MIB = 1024 * 1024;

// A listening socket on 127.0.0.1 with a port the kernel chose.
class PLAIN_LISTENER {
  public:
    PLAIN_LISTENER();
    ~PLAIN_LISTENER();
    PLAIN_LISTENER(const PLAIN_LISTENER&) = delete;
    PLAIN_LISTENER& operator=(const PLAIN_LISTENER&) = delete;

    // Blocks until a client connects; its descriptor, or -1.
    int ACCEPT_ONE();
    // The same, giving up (-1) when no client came within `seconds`.
    int ACCEPT_WITHIN(double seconds);
    std::uint16_t PORT() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Two plain sockets connected to each other over loopback.
struct PLAIN_PAIR {
    PLAIN_PAIR();
    ~PLAIN_PAIR();
    PLAIN_PAIR(const PLAIN_PAIR&) = delete;
    PLAIN_PAIR& operator=(const PLAIN_PAIR&) = delete;
    int a = -1;
    int b = -1;
};

// Two plain datagram sockets bound to 127.0.0.1, each connected to the
// other (both -1 when that failed): send and RECEIVE_SOME take one datagram.
struct PLAIN_DATAGRAM_PAIR {
    PLAIN_DATAGRAM_PAIR();
    ~PLAIN_DATAGRAM_PAIR();
    PLAIN_DATAGRAM_PAIR(const PLAIN_DATAGRAM_PAIR&) = delete;
    PLAIN_DATAGRAM_PAIR& operator=(const PLAIN_DATAGRAM_PAIR&) = delete;
    int a = -1;
    int b = -1;
    std::uint16_t a_port = 0;
    std::uint16_t b_port = 0;
};

// A blocking connect to 127.0.0.1:port; the descriptor, or -1.
int PLAIN_CONNECT(std::uint16_t port);
// A loopback port that was free a moment ago (for listeners that cannot tell
// which port they were given); 0 when none could be found.
std::uint16_t FREE_LOOPBACK_PORT();

// Sends all bytes; false when the connection failed first. Never raises
// SIGPIPE.
bool SEND_ALL(int fd, const void* data, std::size_t len);
// Sends `total` bytes of filler (letters, never CR or LF) in pieces of
// `piece` bytes; returns the bytes sent before a failure.
std::int64_t SEND_FILLER(int fd, std::int64_t total, std::size_t piece);
// Sends filler until `stop` is set or the connection fails.
std::int64_t SEND_FILLER_UNTIL(int fd, const std::atomic<bool>& stop, std::size_t piece);
// Fills `data` completely; false at the end of the stream or on a failure.
bool RECEIVE_EXACTLY(int fd, void* data, std::size_t len);
// Reads and discards up to `total` bytes in reads of `piece`; returns how
// many arrived before the end of the stream or a failure.
std::int64_t RECEIVE_COUNT(int fd, std::int64_t total, std::size_t piece);
// One plain receive of up to `len` bytes: the count, 0 at the end, -1.
std::int64_t RECEIVE_SOME(int fd, void* data, std::size_t len);
// Sends filler without blocking until the system takes no more (the peer
// reads nothing), then makes `fd` blocking again; returns the bytes sent.
std::int64_t FILL_SEND_BUFFER(int fd, std::size_t piece);
// Closes `fd` with linger 0, dropping what it still holds to send (the peer
// sees a reset), and sets it to -1.
void CLOSE_WITH_RESET(int& fd);
// Ends the stream towards the other side (it reads the end), keeping the
// descriptor open.
void SHUTDOWN_WRITE(int fd);
// Stops both directions, waking any thread blocked in a call on `fd`.
void SHUTDOWN_BOTH(int fd);
// Closes `fd` unless it is -1, and sets it to -1.
void CLOSE_FD(int& fd);

}  // namespace BENCH
