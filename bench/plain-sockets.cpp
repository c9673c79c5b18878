// Plain blocking loopback sockets: the benchmark's baselines and peers.
#include "bench/plain-sockets.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <vector>

namespace BENCH {
namespace {

// The few calls whose spelling differs between POSIX and Winsock. Winsock
// raises no signal and has no EINTR, so the retries below never loop there.
#ifdef _WIN32
constexpr int NO_SIGNAL = 0;
constexpr int STOP_SENDING = SD_SEND;
constexpr int STOP_BOTH = SD_BOTH;
// The handle is not inheritable, so a child process the bench starts can't keep a connection open
// after this side closes it.
int STREAM_SOCKET() {
    const ::SOCKET fd = ::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    // SOCKET is unsigned, so the failure value is mapped to -1 for callers that test `fd < 0`.
    return fd == INVALID_SOCKET ? -1 : static_cast<int>(fd);
}
int ACCEPT(int listener) {
    const ::SOCKET fd = ::accept(listener, nullptr, nullptr);
    return fd == INVALID_SOCKET ? -1 : static_cast<int>(fd);
}
void CLOSE(int fd) {
    ::closesocket(fd);
}
void SET_BLOCKING(int fd, bool blocking) {
    u_long non_blocking = blocking ? 0 : 1;
    ::ioctlsocket(fd, FIONBIO, &non_blocking);
}
bool READABLE_WITHIN(int fd, int milliseconds) {
    WSAPOLLFD entry{};
    entry.fd = static_cast<::SOCKET>(fd);
    entry.events = POLLRDNORM;
    return ::WSAPoll(&entry, 1, milliseconds) > 0;
}
#else
constexpr int NO_SIGNAL = MSG_NOSIGNAL;
constexpr int STOP_SENDING = SHUT_WR;
constexpr int STOP_BOTH = SHUT_RDWR;
int STREAM_SOCKET() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
int ACCEPT(int listener) {
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}
void CLOSE(int fd) {
    ::close(fd);
}
void SET_BLOCKING(int fd, bool blocking) {
    // Reads the flags first so that only O_NONBLOCK changes and the descriptor's other status
    // flags survive.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}
// True also when poll reports an error or hang-up, which the next call on `fd` then returns. A
// wait cut short by a signal starts over with the full time.
bool READABLE_WITHIN(int fd, int milliseconds) {
    pollfd entry{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, milliseconds);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}
#endif

sockaddr_in LOOPBACK_ADDRESS(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Binds a new socket (a stream, or a datagram socket) to 127.0.0.1:port and
// returns it with the port it got.
int BOUND_SOCKET(std::uint16_t port, std::uint16_t& bound_port, bool datagram = false) {
    const int fd = datagram ? static_cast<int>(::socket(AF_INET, SOCK_DGRAM, 0)) : STREAM_SOCKET();
    if (fd < 0) return -1;
    sockaddr_in address = LOOPBACK_ADDRESS(port);
    socklen_t length = sizeof(address);
    // With port 0 the kernel picks one at bind, so getsockname must follow to overwrite `address`
    // with the real port. `bound_port` is left untouched on failure.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        CLOSE(fd);
        return -1;
    }
    bound_port = ntohs(address.sin_port);
    return fd;
}

std::vector<char> FILLER(std::size_t piece) {
    std::vector<char> bytes(piece);
    // The alphabet repeats: a piece of 28 bytes is a to z, then a and b.
    for (std::size_t i = 0; i < piece; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

}  // namespace

PLAIN_LISTENER::PLAIN_LISTENER() {
    fd_ = BOUND_SOCKET(0, port_);
    // When listen fails, `port_` keeps its number but `fd_` becomes -1, which makes both accept
    // calls return -1 at once.
    if (fd_ >= 0 && ::listen(fd_, 128) != 0) CLOSE_FD(fd_);
}

PLAIN_LISTENER::~PLAIN_LISTENER() {
    CLOSE_FD(fd_);
}

int PLAIN_LISTENER::ACCEPT_ONE() {
    if (fd_ < 0) return -1;
    int accepted;
    do {
        accepted = ACCEPT(fd_);
    } while (accepted < 0 && errno == EINTR);
    return accepted;
}

int PLAIN_LISTENER::ACCEPT_WITHIN(double seconds) {
    // The time is cut to whole milliseconds: 0.25 s waits 250 ms, and anything under 1 ms only
    // checks once.
    if (fd_ < 0 || !READABLE_WITHIN(fd_, static_cast<int>(seconds * 1000))) return -1;
    return ACCEPT_ONE();
}

// One thread can do both ends because the kernel completes the handshake into the listen queue, so
// the blocking connect returns before anyone accepts. The listener closes on return, which leaves
// the accepted connection alone. `b` is tried only once `a` is connected, so `b >= 0` means the
// whole pair is usable.
PLAIN_PAIR::PLAIN_PAIR() {
    PLAIN_LISTENER listener;
    a = PLAIN_CONNECT(listener.PORT());
    if (a >= 0) b = listener.ACCEPT_ONE();
}

PLAIN_PAIR::~PLAIN_PAIR() {
    CLOSE_FD(a);
    CLOSE_FD(b);
}

// Both sockets are bound before either connects, since each connect needs the port the other one
// was given.
PLAIN_DATAGRAM_PAIR::PLAIN_DATAGRAM_PAIR() {
    a = BOUND_SOCKET(0, a_port, true);
    b = BOUND_SOCKET(0, b_port, true);
    if (a < 0 || b < 0) return;
    sockaddr_in to_b = LOOPBACK_ADDRESS(b_port);
    sockaddr_in to_a = LOOPBACK_ADDRESS(a_port);
    if (::connect(a, reinterpret_cast<sockaddr*>(&to_b), sizeof(to_b)) != 0 ||
        ::connect(b, reinterpret_cast<sockaddr*>(&to_a), sizeof(to_a)) != 0) {
        CLOSE_FD(a);
        CLOSE_FD(b);
    }
}

PLAIN_DATAGRAM_PAIR::~PLAIN_DATAGRAM_PAIR() {
    CLOSE_FD(a);
    CLOSE_FD(b);
}

int PLAIN_CONNECT(std::uint16_t port) {
    const int fd = STREAM_SOCKET();
    if (fd < 0) return -1;
    sockaddr_in address = LOOPBACK_ADDRESS(port);
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        CLOSE(fd);
        return -1;
    }
    return fd;
}

// The socket is closed before the port is returned, so the number isn't reserved: another process
// can take it before the caller binds.
std::uint16_t FREE_LOOPBACK_PORT() {
    std::uint16_t port = 0;
    int fd = BOUND_SOCKET(0, port);
    if (fd < 0) return 0;
    CLOSE_FD(fd);
    return port;
}

// A send may take only part of the data, so the loop moves on by what was accepted. With `len` 0
// it returns true without touching `fd`. On false, part of the data may already have gone out.
bool SEND_ALL(int fd, const void* data, std::size_t len) {
    const char* next = static_cast<const char*>(data);
    while (len > 0) {
        const auto sent =
            ::send(fd, next, static_cast<int>(std::min<std::size_t>(len, 1 << 30)), NO_SIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        next += sent;
        len -= static_cast<std::size_t>(sent);
    }
    return true;
}

// The last piece is cut to fit: 100 bytes in pieces of 64 go as 64 and 36. Only pieces sent whole
// are counted. `piece` must be above 0, or the loop makes no progress.
std::int64_t SEND_FILLER(int fd, std::int64_t total, std::size_t piece) {
    const std::vector<char> bytes = FILLER(piece);
    std::int64_t sent = 0;
    while (sent < total) {
        const auto len = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(piece), total - sent));
        if (!SEND_ALL(fd, bytes.data(), len)) break;
        sent += static_cast<std::int64_t>(len);
    }
    return sent;
}

// `stop` is checked between pieces only. A send blocked on a peer that doesn't read holds the
// thread until the peer reads or the connection is shut down.
std::int64_t SEND_FILLER_UNTIL(int fd, const std::atomic<bool>& stop, std::size_t piece) {
    const std::vector<char> bytes = FILLER(piece);
    std::int64_t sent = 0;
    while (!stop.load() && SEND_ALL(fd, bytes.data(), piece)) {
        sent += static_cast<std::int64_t>(piece);
    }
    return sent;
}

std::int64_t FILL_SEND_BUFFER(int fd, std::size_t piece) {
    const std::vector<char> bytes = FILLER(piece);
    // Without this the send that finds the buffer full would block instead of ending the loop.
    SET_BLOCKING(fd, false);
    std::int64_t sent = 0;
    for (;;) {
        const auto n = ::send(fd, bytes.data(), static_cast<int>(piece), NO_SIGNAL);
        if (n > 0) {
            sent += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // full (would block), or failed
        }
    }
    SET_BLOCKING(fd, true);
    return sent;
}

// Both linger fields matter: switched on with a time of 0, close discards unsent data and resets.
// The option has to be set before the close it governs.
void CLOSE_WITH_RESET(int& fd) {
    if (fd < 0) return;
    linger at_once{};
    at_once.l_onoff = 1;
    at_once.l_linger = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&at_once),
                 sizeof(at_once));
    CLOSE_FD(fd);
}

// TCP keeps no message boundaries, so one message may arrive over several reads. On false, `data`
// may be partly filled.
bool RECEIVE_EXACTLY(int fd, void* data, std::size_t len) {
    char* next = static_cast<char*>(data);
    while (len > 0) {
        const std::int64_t got = RECEIVE_SOME(fd, next, len);
        if (got <= 0) return false;
        next += got;
        len -= static_cast<std::size_t>(got);
    }
    return true;
}

std::int64_t RECEIVE_COUNT(int fd, std::int64_t total, std::size_t piece) {
    std::vector<char> bytes(piece);
    std::int64_t got = 0;
    while (got < total) {
        // Never asks for more than is still due, so bytes after `total` stay in the socket for the
        // next reader.
        const auto len = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(piece), total - got));
        const std::int64_t n = RECEIVE_SOME(fd, bytes.data(), len);
        if (n <= 0) break;
        got += n;
    }
    return got;
}

// A `len` of 0 also yields 0 on a stream, which callers would take for its end.
std::int64_t RECEIVE_SOME(int fd, void* data, std::size_t len) {
    std::int64_t got;
    do {
        got = ::recv(fd, static_cast<char*>(data),
                     static_cast<int>(std::min<std::size_t>(len, 1 << 30)), 0);
    } while (got < 0 && errno == EINTR);
    return got;
}

void SHUTDOWN_WRITE(int fd) {
    if (fd >= 0) ::shutdown(fd, STOP_SENDING);
}

// Unlike CLOSE_FD this keeps the descriptor number taken, so a thread still using `fd` can't hit
// an unrelated socket that got the same number. Close only after that thread has been joined.
void SHUTDOWN_BOTH(int fd) {
    if (fd >= 0) ::shutdown(fd, STOP_BOTH);
}

// Resetting to -1 makes a second call harmless, so the destructors can run after an explicit
// close.
void CLOSE_FD(int& fd) {
    if (fd >= 0) CLOSE(fd);
    fd = -1;
}

}  // namespace BENCH
