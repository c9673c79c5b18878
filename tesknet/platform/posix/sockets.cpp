// POSIX stream and datagram calls behind the platform layer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "tesknet/platform/platform.h"

namespace TESK::PLATFORM {
namespace {

sockaddr_in TO_SOCKADDR(const ADDRESS_RECORD& record) {
    sockaddr_in address{};
    static_assert(sizeof(address) == sizeof(record));
    std::memcpy(&address, &record, sizeof(address));
    return address;
}

void FROM_SOCKADDR(const sockaddr_in& address, ADDRESS_RECORD& record) {
    std::memcpy(&record, &address, sizeof(record));
}

// Waits for a connect that a signal interrupted to finish, then reports it.
std::int32_t FINISH_INTERRUPTED_CONNECT(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return -1;
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        if (error != 0) errno = error;
        return -1;
    }
    return 0;
}

}  // namespace

std::int32_t STREAM_SOCKET() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

std::int32_t SET_REUSE_ADDRESS(std::int32_t fd) {
    std::int32_t one = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0 ? 0 : -1;
}

std::int32_t CONNECT_TO(std::int32_t fd, const ADDRESS_RECORD& record) {
    sockaddr_in address = TO_SOCKADDR(record);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return 0;
    if (errno == EINTR) return FINISH_INTERRUPTED_CONNECT(fd);
    return -1;
}

std::int32_t BIND_TO(std::int32_t fd, const ADDRESS_RECORD& record) {
    sockaddr_in address = TO_SOCKADDR(record);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? 0 : -1;
}

std::int32_t LISTEN_ON(std::int32_t fd, std::int32_t backlog) {
    return ::listen(fd, backlog) == 0 ? 0 : -1;
}

std::int32_t ACCEPT_ON(std::int32_t listener, ADDRESS_RECORD* peer) {
    sockaddr_in address{};
    for (;;) {
        socklen_t length = sizeof(address);
        const int fd =
            ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (fd >= 0) {
            if (peer != nullptr) FROM_SOCKADDR(address, *peer);
            return fd;
        }
        // A client that gave up before its turn is not this call's failure.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        // A non-blocking listener: wait for the next connection, or for the
        // shutdown that ends the listener.
        if (WAIT_READABLE(listener, -1) == 0) return -1;
    }
}

std::int32_t ACCEPT_NOW(std::int32_t listener, ADDRESS_RECORD* peer) {
    const int flags = ::fcntl(listener, F_GETFL);
    if (flags == -1) return -1;
    if ((flags & O_NONBLOCK) == 0 && ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) == -1) {
        return -1;
    }
    sockaddr_in address{};
    int fd;
    do {
        socklen_t length = sizeof(address);
        fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
    if (fd >= 0) {
        if (peer != nullptr) FROM_SOCKADDR(address, *peer);
        return fd;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK ? WOULD_BLOCK : -1;
}

namespace {

// poll for `events` on one descriptor; true when it is ready for them or hung
// up or failed, so that the next call reports the state instead of blocking.
std::int32_t POLL_FOR(std::int32_t fd, short events, std::int32_t milliseconds) {
    if (fd == -1) return 0;
    pollfd entry{fd, events, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, milliseconds < 0 ? -1 : milliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || (entry.revents & POLLNVAL) != 0) return 0;
    return (entry.revents & (events | POLLHUP | POLLERR)) != 0 ? -1 : 0;
}

}  // namespace

std::int32_t POLL_READABLE(std::int32_t fd) {
    return POLL_FOR(fd, POLLIN, 0);
}

std::int32_t WAIT_READABLE(std::int32_t fd, std::int32_t milliseconds) {
    return POLL_FOR(fd, POLLIN, milliseconds);
}

std::int32_t WAIT_WRITABLE(std::int32_t fd, std::int32_t milliseconds) {
    return POLL_FOR(fd, POLLOUT, milliseconds);
}

void SHUTDOWN_BOTH(std::int32_t fd) {
    ::shutdown(fd, SHUT_RDWR);
}

std::int32_t CLOSE_SOCKET(std::int32_t fd) {
    // Linux gives the descriptor back even when close reports EINTR, so it is
    // never retried.
    return ::close(fd) == 0 ? 0 : -1;
}

std::int32_t RECEIVE(std::int32_t fd, void* buffer, std::int32_t len) {
    ssize_t n;
    do {
        n = ::recv(fd, buffer, static_cast<size_t>(len), 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<std::int32_t>(n);
}

std::int32_t RECEIVE_NOW(std::int32_t fd, void* buffer, std::int32_t len) {
    ssize_t n;
    do {
        n = ::recv(fd, buffer, static_cast<size_t>(len), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<std::int32_t>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK ? WOULD_BLOCK : -1;
}

std::int32_t PEEK_NOW(std::int32_t fd) {
    char byte = 0;
    ssize_t n;
    do {
        n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<std::int32_t>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK ? WOULD_BLOCK : -1;
}

namespace {

std::int32_t SEND_RESULT(ssize_t n) {
    if (n >= 0) return static_cast<std::int32_t>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK ? WOULD_BLOCK : -1;
}

}  // namespace

std::int32_t SEND(std::int32_t fd, const void* buffer, std::int32_t len) {
    ssize_t n;
    do {
        n = ::send(fd, buffer, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return SEND_RESULT(n);
}

std::int32_t RECEIVE_FROM(std::int32_t fd, void* buffer, std::int32_t len, ADDRESS_RECORD& from) {
    sockaddr_in address{};
    ssize_t n;
    do {
        socklen_t length = sizeof(address);
        n = ::recvfrom(fd, buffer, static_cast<size_t>(len), 0,
                       reinterpret_cast<sockaddr*>(&address), &length);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) FROM_SOCKADDR(address, from);
    return n < 0 ? -1 : static_cast<std::int32_t>(n);
}

std::int32_t SEND_TO(std::int32_t fd, const void* buffer, std::int32_t len,
                     const ADDRESS_RECORD& to) {
    sockaddr_in address = TO_SOCKADDR(to);
    ssize_t n;
    do {
        n = ::sendto(fd, buffer, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } while (n < 0 && errno == EINTR);
    return SEND_RESULT(n);
}

std::int32_t DATAGRAM_SOCKET() {
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

std::int32_t LOCAL_ENDPOINT(std::int32_t fd, ADDRESS_RECORD& record) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET) {
        return -1;
    }
    FROM_SOCKADDR(address, record);
    return 0;
}

std::int32_t CONNECT_WITHIN(std::int32_t fd, const ADDRESS_RECORD& record, double seconds) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    const auto restore = [&](std::int32_t result) {
        ::fcntl(fd, F_SETFL, flags);
        return result;
    };
    sockaddr_in address = TO_SOCKADDR(record);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        return restore(0);
    }
    if (errno != EINPROGRESS && errno != EINTR) return restore(-1);
    using CLOCK = std::chrono::steady_clock;
    const auto deadline = CLOCK::now() + std::chrono::duration_cast<CLOCK::duration>(
                                             std::chrono::duration<double>(seconds));
    for (;;) {
        const double left = std::chrono::duration<double>(deadline - CLOCK::now()).count();
        if (left <= 0) {
            restore(-1);
            errno = ETIMEDOUT;
            return -1;
        }
        // Rounded up, so the wait never ends before the deadline.
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::ceil(left * 1000.0)));
        if (ready < 0 && errno != EINTR) return restore(-1);
        if (ready > 0) break;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        const int failure = error != 0 ? error : errno;
        restore(-1);
        errno = failure;
        return -1;
    }
    return restore(0);
}

namespace {

// Waits up to `milliseconds` (negative: without limit) for a datagram and
// takes it; WOULD_BLOCK when none came in time.
std::int32_t TAKE_DATAGRAM(std::int32_t fd, void* buffer, std::int32_t len, ADDRESS_RECORD& from,
                           int milliseconds) {
    pollfd entry{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, milliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return WOULD_BLOCK;
    if (ready < 0 || (entry.revents & (POLLERR | POLLNVAL)) != 0) return -1;
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ssize_t n;
    do {
        n = ::recvfrom(fd, buffer, static_cast<size_t>(len), MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&address), &length);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return milliseconds == 0 && errno == EAGAIN ? WOULD_BLOCK : -1;
    FROM_SOCKADDR(address, from);
    return static_cast<std::int32_t>(n);
}

}  // namespace

std::int32_t RECEIVE_DATAGRAM(std::int32_t fd, void* buffer, std::int32_t len,
                              ADDRESS_RECORD& from) {
    return TAKE_DATAGRAM(fd, buffer, len, from, -1);
}

std::int32_t RECEIVE_DATAGRAM_NOW(std::int32_t fd, void* buffer, std::int32_t len,
                                  ADDRESS_RECORD& from) {
    return TAKE_DATAGRAM(fd, buffer, len, from, 0);
}

}  // namespace TESK::PLATFORM
