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
#include "tesknet/platform/system-address.h"

namespace TESK::PLATFORM {
namespace {

using SYSTEM::SYSTEM_ADDRESS;

// Waits for a connect that a signal interrupted to finish, then reports it.
std::int32_t FINISH_INTERRUPTED_CONNECT(int fd) {
    // A second connect call after EINTR would fail with EALREADY, because the kernel carries on
    // with the attempt in the background. The wait is therefore for writability, which comes on
    // success and on failure alike, and SO_ERROR below tells the two apart.
    pollfd entry{fd, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return -1;
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        // SO_ERROR hands the connect's failure back as a value, not through errno, so it is copied
        // there for callers that read errno after -1. If getsockopt itself failed, errno already
        // holds the reason.
        if (error != 0) errno = error;
        return -1;
    }
    return 0;
}

}  // namespace

// SOCK_CLOEXEC marks the descriptor in the same step that creates it. Setting the flag with a
// later fcntl would leave a gap in which a fork and exec on another thread could leak the socket
// into the child.
std::int32_t STREAM_SOCKET() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Takes the family as ENDPOINT numbers it, not as an AF_ constant. A value that is neither IPV4
// nor IPV6 maps to AF_UNSPEC and gives -1 before any system call is made.
std::int32_t STREAM_SOCKET(std::uint16_t family) {
    const int system_family = SYSTEM::SYSTEM_FAMILY(family);
    if (system_family == AF_UNSPEC) return -1;
    return ::socket(system_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Has to come before BIND_TO, since Linux refuses to change this option on a bound socket. With
// `only` false the IPv6 socket also carries IPv4 traffic, whose peers show up as mapped addresses.
std::int32_t SET_IPV6_ONLY(std::int32_t fd, bool only) {
    const int value = only ? 1 : 0;
    return ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof(value)) == 0 ? 0 : -1;
}

// Takes effect at bind time, so it belongs between creating the socket and BIND_TO. It lets a
// listener take its port again while old connections on that port are still in TIME_WAIT.
std::int32_t SET_REUSE_ADDRESS(std::int32_t fd) {
    std::int32_t one = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0 ? 0 : -1;
}

namespace {

// Waits as long as the system's own connect does when the descriptor is blocking; CONNECT_WITHIN
// is the variant with a deadline. An interrupted call is waited out, so callers never see EINTR
// from the connect itself.
std::int32_t CONNECT_SYSTEM(std::int32_t fd, const SYSTEM_ADDRESS& address) {
    if (::connect(fd, address.get(), address.length) == 0) return 0;
    if (errno == EINTR) return FINISH_INTERRUPTED_CONNECT(fd);
    return -1;
}

std::int32_t BIND_SYSTEM(std::int32_t fd, const SYSTEM_ADDRESS& address) {
    return ::bind(fd, address.get(), address.length) == 0 ? 0 : -1;
}

}  // namespace

std::int32_t CONNECT_TO(std::int32_t fd, const ADDRESS_RECORD& record) {
    return CONNECT_SYSTEM(fd, SYSTEM::FROM_RECORD(record));
}

std::int32_t CONNECT_TO(std::int32_t fd, const ENDPOINT& peer) {
    SYSTEM_ADDRESS address;
    if (!SYSTEM::FROM_ENDPOINT(peer, address)) return -1;
    return CONNECT_SYSTEM(fd, address);
}

std::int32_t BIND_TO(std::int32_t fd, const ADDRESS_RECORD& record) {
    return BIND_SYSTEM(fd, SYSTEM::FROM_RECORD(record));
}

std::int32_t BIND_TO(std::int32_t fd, const ENDPOINT& local) {
    SYSTEM_ADDRESS address;
    if (!SYSTEM::FROM_ENDPOINT(local, address)) return -1;
    return BIND_SYSTEM(fd, address);
}

std::int32_t LISTEN_ON(std::int32_t fd, std::int32_t backlog) {
    return ::listen(fd, backlog) == 0 ? 0 : -1;
}

namespace {

// Fills whichever forms the caller asked for; either pointer may be null. Both accept functions
// call it only once they hold a descriptor, so a failed accept leaves the caller's objects
// untouched.
void NAME_PEER(const SYSTEM_ADDRESS& address, ADDRESS_RECORD* peer, ENDPOINT* peer_endpoint) {
    if (peer != nullptr) SYSTEM::TO_RECORD(address, *peer);
    if (peer_endpoint != nullptr) *peer_endpoint = SYSTEM::TO_ENDPOINT(address);
}

}  // namespace

// Blocks until a connection arrives, whether or not the listener is in blocking mode. That matters
// because ACCEPT_NOW leaves O_NONBLOCK set on the listener, after which accept4 here returns
// EAGAIN and the loop waits in poll instead.
std::int32_t ACCEPT_ON(std::int32_t listener, ADDRESS_RECORD* peer, ENDPOINT* peer_endpoint) {
    for (;;) {
        // Declared inside the loop so that each attempt starts with the full storage length;
        // accept4 uses the length as both input and output.
        SYSTEM_ADDRESS address;
        const int fd = ::accept4(listener, address.get(), &address.length, SOCK_CLOEXEC);
        if (fd >= 0) {
            NAME_PEER(address, peer, peer_endpoint);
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

// Never waits: the result is a descriptor, WOULD_BLOCK when the queue is empty, or -1. The
// listener is switched to non-blocking mode on first use and stays that way, while the accepted
// socket does not inherit the flag on Linux and starts out blocking.
std::int32_t ACCEPT_NOW(std::int32_t listener, ADDRESS_RECORD* peer, ENDPOINT* peer_endpoint) {
    const int flags = ::fcntl(listener, F_GETFL);
    if (flags == -1) return -1;
    if ((flags & O_NONBLOCK) == 0 && ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) == -1) {
        return -1;
    }
    SYSTEM_ADDRESS address;
    int fd;
    do {
        address.length = sizeof(address.storage);
        fd = ::accept4(listener, address.get(), &address.length, SOCK_CLOEXEC);
    } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
    if (fd >= 0) {
        NAME_PEER(address, peer, peer_endpoint);
        return fd;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK ? WOULD_BLOCK : -1;
}

namespace {

// poll for `events` on one descriptor; true when it is ready for them or hung
// up or failed, so that the next call reports the state instead of blocking.
std::int32_t POLL_FOR(std::int32_t fd, short events, std::int32_t milliseconds) {
    // poll skips negative descriptors, so without this check a wait with no time limit on -1 would
    // never return.
    if (fd == -1) return 0;
    pollfd entry{fd, events, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, milliseconds < 0 ? -1 : milliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || (entry.revents & POLLNVAL) != 0) return 0;
    // Ready is -1 and not ready is 0, the reverse of the 0-for-success results elsewhere here. For
    // example, a peer's hang-up seen while waiting for POLLIN gives POLLHUP and so -1, and the
    // following recv reports the end. A timeout, a failed poll and a closed descriptor all give 0.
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

// Unlike closing, this keeps the descriptor number reserved while it wakes other threads. On Linux
// a thread waiting in ACCEPT_ON sees the listener hang up, calls accept4 again, gets EINVAL and
// returns -1.
void SHUTDOWN_BOTH(std::int32_t fd) {
    ::shutdown(fd, SHUT_RDWR);
}

std::int32_t CLOSE_SOCKET(std::int32_t fd) {
    // Linux gives the descriptor back even when close reports EINTR, so it is
    // never retried.
    return ::close(fd) == 0 ? 0 : -1;
}

// Returns as soon as some bytes are there, so a stream reader must loop to fill its buffer. On a
// stream 0 means the peer has finished sending. `len` must not be negative, because the cast to
// size_t would turn it into a huge length.
std::int32_t RECEIVE(std::int32_t fd, void* buffer, std::int32_t len) {
    ssize_t n;
    do {
        n = ::recv(fd, buffer, static_cast<size_t>(len), 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<std::int32_t>(n);
}

// MSG_DONTWAIT makes only this one call non-blocking and leaves the descriptor's mode alone, so
// RECEIVE can still block on the same socket.
std::int32_t RECEIVE_NOW(std::int32_t fd, void* buffer, std::int32_t len) {
    ssize_t n;
    do {
        n = ::recv(fd, buffer, static_cast<size_t>(len), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<std::int32_t>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK ? WOULD_BLOCK : -1;
}

// Looks at one byte without taking it: 1 means data is waiting, 0 that the peer has closed its
// side of a stream, WOULD_BLOCK that the connection is open but quiet. The byte is still there for
// the next RECEIVE.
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

// Must run directly after the send call, since it reads errno to tell a full send buffer
// (WOULD_BLOCK) from a real failure (-1).
std::int32_t SEND_RESULT(ssize_t n) {
    if (n >= 0) return static_cast<std::int32_t>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK ? WOULD_BLOCK : -1;
}

}  // namespace

// Does not wait even on a blocking socket. A stream may take only part of the buffer, say 3000 of
// 8000 bytes, and the caller then sends the remaining 5000, after WAIT_WRITABLE if the answer was
// WOULD_BLOCK. MSG_NOSIGNAL turns a broken connection into an EPIPE error where SIGPIPE would end
// the process.
std::int32_t SEND(std::int32_t fd, const void* buffer, std::int32_t len) {
    ssize_t n;
    do {
        n = ::send(fd, buffer, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return SEND_RESULT(n);
}

std::int32_t RECEIVE_FROM(std::int32_t fd, void* buffer, std::int32_t len, ADDRESS_RECORD& from) {
    SYSTEM_ADDRESS address;
    ssize_t n;
    do {
        // recvfrom overwrites the length with the size of the sender's address, so it is put back
        // to the full capacity before each attempt.
        address.length = sizeof(address.storage);
        n = ::recvfrom(fd, buffer, static_cast<size_t>(len), 0, address.get(), &address.length);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) SYSTEM::TO_RECORD(address, from);
    return n < 0 ? -1 : static_cast<std::int32_t>(n);
}

namespace {

std::int32_t SEND_TO_SYSTEM(std::int32_t fd, const void* buffer, std::int32_t len,
                            const SYSTEM_ADDRESS& address) {
    ssize_t n;
    do {
        n = ::sendto(fd, buffer, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT,
                     address.get(), address.length);
    } while (n < 0 && errno == EINTR);
    return SEND_RESULT(n);
}

}  // namespace

std::int32_t SEND_TO(std::int32_t fd, const void* buffer, std::int32_t len,
                     const ADDRESS_RECORD& to) {
    return SEND_TO_SYSTEM(fd, buffer, len, SYSTEM::FROM_RECORD(to));
}

std::int32_t SEND_TO(std::int32_t fd, const void* buffer, std::int32_t len, const ENDPOINT& to) {
    SYSTEM_ADDRESS address;
    if (!SYSTEM::FROM_ENDPOINT(to, address)) {
        // No system call has run at this point, so errno is set by hand; otherwise the caller
        // would read a stale value.
        errno = EAFNOSUPPORT;
        return -1;
    }
    const std::int32_t sent = SEND_TO_SYSTEM(fd, buffer, len, address);
    // An IPv4 destination on an IPv6 socket (a dual-stack one) goes as the
    // mapped address where the system does not take it as it is.
    if (sent == -1 && to.family == ENDPOINT::IPV4 && (errno == EAFNOSUPPORT || errno == EINVAL)) {
        return SEND_TO_SYSTEM(fd, buffer, len, SYSTEM::MAPPED(to));
    }
    return sent;
}

std::int32_t DATAGRAM_SOCKET() {
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

std::int32_t DATAGRAM_SOCKET(std::uint16_t family) {
    const int system_family = SYSTEM::SYSTEM_FAMILY(family);
    if (system_family == AF_UNSPEC) return -1;
    return ::socket(system_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

std::int32_t LOCAL_ENDPOINT(std::int32_t fd, ADDRESS_RECORD& record) {
    SYSTEM_ADDRESS address;
    // The record form can name only IPv4 addresses: TO_RECORD would store an IPv6 one as family 0
    // with just its port. Every other family is therefore refused here, and `record` is written
    // only on success.
    if (::getsockname(fd, address.get(), &address.length) != 0 ||
        address.storage.ss_family != AF_INET) {
        return -1;
    }
    SYSTEM::TO_RECORD(address, record);
    return 0;
}

std::int32_t LOCAL_ENDPOINT(std::int32_t fd, ENDPOINT& endpoint) {
    SYSTEM_ADDRESS address;
    if (::getsockname(fd, address.get(), &address.length) != 0) return -1;
    const ENDPOINT local = SYSTEM::TO_ENDPOINT(address);
    // Checked on a local copy first, so `endpoint` keeps its old value when the socket's address
    // is of neither IP family, as with a Unix socket.
    if (local.family == ENDPOINT::NONE) return -1;
    endpoint = local;
    return 0;
}

std::int32_t PEER_ENDPOINT(std::int32_t fd, ENDPOINT& endpoint) {
    SYSTEM_ADDRESS address;
    if (::getpeername(fd, address.get(), &address.length) != 0) return -1;
    const ENDPOINT peer = SYSTEM::TO_ENDPOINT(address);
    if (peer.family == ENDPOINT::NONE) return -1;
    endpoint = peer;
    return 0;
}

namespace {

std::int32_t CONNECT_SYSTEM_WITHIN(std::int32_t fd, const SYSTEM_ADDRESS& address, double seconds) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    // The returns below go through this or call it first, so the caller gets the descriptor back
    // with the flags it came with, whatever the outcome.
    const auto restore = [&](std::int32_t result) {
        ::fcntl(fd, F_SETFL, flags);
        return result;
    };
    if (::connect(fd, address.get(), address.length) == 0) return restore(0);
    // EINTR is treated like EINPROGRESS: in both cases the attempt goes on in the kernel, and the
    // poll loop below waits for its end.
    if (errno != EINPROGRESS && errno != EINTR) return restore(-1);
    using CLOCK = std::chrono::steady_clock;
    // Clamped while still floating point, so that no conversion overflows: a
    // century is no limit in practice, and far inside the clock's range.
    constexpr double LONGEST_SECONDS = 100.0 * 365 * 24 * 3600;
    // A fixed point in time, so that interrupted or day-long polls do not lengthen the total wait.
    // With `seconds` at zero or below, only a connect that completes at once succeeds; otherwise
    // the first pass of the loop reports ETIMEDOUT.
    const auto deadline =
        CLOCK::now() + std::chrono::duration_cast<CLOCK::duration>(
                           std::chrono::duration<double>(std::fmin(seconds, LONGEST_SECONDS)));
    for (;;) {
        const double left = std::chrono::duration<double>(deadline - CLOCK::now()).count();
        if (left <= 0) {
            restore(-1);
            // Set after the flags are restored, because that fcntl call could change errno.
            errno = ETIMEDOUT;
            return -1;
        }
        // Rounded up, so the wait never ends before the deadline; one poll
        // waits at most a day, in the int range.
        pollfd entry{fd, POLLOUT, 0};
        // With 0.0004 s left this waits 1 ms; cutting 0.4 down to 0 would make the loop spin until
        // the deadline. The cap of 86400 s gives 86,400,000 ms, and a longer wait simply goes
        // round again.
        const int ready =
            ::poll(&entry, 1, static_cast<int>(std::ceil(std::fmin(left, 86400.0) * 1000.0)));
        if (ready < 0 && errno != EINTR) return restore(-1);
        if (ready > 0) break;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        // Saved before the restore for the same reason: SO_ERROR's value if there is one, else the
        // errno of getsockopt itself.
        const int failure = error != 0 ? error : errno;
        restore(-1);
        errno = failure;
        return -1;
    }
    return restore(0);
}

}  // namespace

std::int32_t RESET_ON_CLOSE(std::int32_t fd) {
    // Lingering switched on with a time of zero makes close drop unsent data and send a reset in
    // place of the normal shutdown, so the connection does not pass through TIME_WAIT.
    const linger abort_on_close{1, 0};
    return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close)) == 0
               ? 0
               : -1;
}

std::int32_t CONNECT_WITHIN(std::int32_t fd, const ADDRESS_RECORD& record, double seconds) {
    return CONNECT_SYSTEM_WITHIN(fd, SYSTEM::FROM_RECORD(record), seconds);
}

std::int32_t CONNECT_WITHIN(std::int32_t fd, const ENDPOINT& peer, double seconds) {
    SYSTEM_ADDRESS address;
    if (!SYSTEM::FROM_ENDPOINT(peer, address)) return -1;
    return CONNECT_SYSTEM_WITHIN(fd, address, seconds);
}

// First step of a connect that never blocks: on WOULD_BLOCK the caller waits with WAIT_CONNECTS
// and then asks CONNECT_OUTCOME for the result. The descriptor stays non-blocking even when this
// returns 0, and SET_BLOCKING undoes that.
std::int32_t START_CONNECT(std::int32_t fd, const ENDPOINT& peer) {
    SYSTEM_ADDRESS address;
    if (!SYSTEM::FROM_ENDPOINT(peer, address)) return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    if (::connect(fd, address.get(), address.length) == 0) return 0;
    return errno == EINPROGRESS || errno == EINTR ? WOULD_BLOCK : -1;
}

// Returns the index of a descriptor whose attempt has ended, well or badly; CONNECT_OUTCOME tells
// which. If several are ready, the lowest index wins: with 1 and 3 ready it returns 1. A timeout,
// a failed poll and a count outside 1 to MAX_CONNECT_WAITS give -1.
std::int32_t WAIT_CONNECTS(const std::int32_t* fds, std::int32_t count, std::int32_t milliseconds) {
    pollfd entries[MAX_CONNECT_WAITS];
    if (count <= 0 || count > MAX_CONNECT_WAITS) return -1;
    for (std::int32_t i = 0; i < count; ++i) entries[i] = pollfd{fds[i], POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(entries, static_cast<nfds_t>(count), milliseconds < 0 ? -1 : milliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return -1;
    for (std::int32_t i = 0; i < count; ++i) {
        if ((entries[i].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != 0) return i;
    }
    return -1;
}

std::int32_t CONNECT_OUTCOME(std::int32_t fd) {
    // A zero timeout makes this a mere look. SO_ERROR has to wait until the attempt has ended,
    // since it reads 0 while the connect is still running.
    if (POLL_FOR(fd, POLLOUT, 0) == 0) return WOULD_BLOCK;
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
    if (error != 0) {
        errno = error;
        return -1;
    }
    // Writable without an error can still mean "not connected" (a shut
    // socket): only a peer makes it a connection.
    SYSTEM_ADDRESS peer;
    return ::getpeername(fd, peer.get(), &peer.length) == 0 ? 0 : -1;
}

std::int32_t SET_BLOCKING(std::int32_t fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    return ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? 0 : -1;
}

namespace {

// Waits up to `milliseconds` (negative: without limit) for a datagram and
// takes it; WOULD_BLOCK when none came in time.
std::int32_t RECEIVE_DATAGRAM_SYSTEM(std::int32_t fd, void* buffer, std::int32_t len,
                                     SYSTEM_ADDRESS& address, int milliseconds) {
    pollfd entry{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, milliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return WOULD_BLOCK;
    // An error reported by poll returns before any receive, so it stays pending on the socket,
    // where TAKE_PENDING_ERROR can fetch and clear it.
    if (ready < 0 || (entry.revents & (POLLERR | POLLNVAL)) != 0) return -1;
    ssize_t n;
    do {
        address.length = sizeof(address.storage);
        // MSG_DONTWAIT is needed even after poll said ready: another thread may have taken the
        // datagram, or the kernel may have dropped it for a bad checksum, and a plain recvfrom
        // would then block past the time limit.
        n = ::recvfrom(fd, buffer, static_cast<size_t>(len), MSG_DONTWAIT, address.get(),
                       &address.length);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return milliseconds == 0 && errno == EAGAIN ? WOULD_BLOCK : -1;
    return static_cast<std::int32_t>(n);
}

// The sender is stored only with a datagram.
template <typename SENDER>
std::int32_t RECEIVE_DATAGRAM_FROM(std::int32_t fd, void* buffer, std::int32_t len, SENDER& from,
                                   int milliseconds) {
    SYSTEM_ADDRESS address;
    const std::int32_t n = RECEIVE_DATAGRAM_SYSTEM(fd, buffer, len, address, milliseconds);
    if (n >= 0) SYSTEM::STORE_SENDER(address, from);
    return n;
}

}  // namespace

std::int32_t TAKE_PENDING_ERROR(std::int32_t fd) {
    // Reading SO_ERROR clears it.
    int error = 0;
    socklen_t length = sizeof(error);
    // Gives the errno value itself, not -1. A result of 0 means either that nothing was pending or
    // that the option could not be read.
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error : 0;
}

std::int32_t RECEIVE_DATAGRAM(std::int32_t fd, void* buffer, std::int32_t len,
                              ADDRESS_RECORD& from) {
    return RECEIVE_DATAGRAM_FROM(fd, buffer, len, from, -1);
}

std::int32_t RECEIVE_DATAGRAM(std::int32_t fd, void* buffer, std::int32_t len, ENDPOINT& from) {
    return RECEIVE_DATAGRAM_FROM(fd, buffer, len, from, -1);
}

std::int32_t RECEIVE_DATAGRAM_NOW(std::int32_t fd, void* buffer, std::int32_t len,
                                  ADDRESS_RECORD& from) {
    return RECEIVE_DATAGRAM_FROM(fd, buffer, len, from, 0);
}

std::int32_t RECEIVE_DATAGRAM_NOW(std::int32_t fd, void* buffer, std::int32_t len, ENDPOINT& from) {
    return RECEIVE_DATAGRAM_FROM(fd, buffer, len, from, 0);
}

}  // namespace TESK::PLATFORM
