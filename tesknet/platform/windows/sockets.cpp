// Winsock stream and datagram calls behind the platform layer.
//
// How each guarantee of the layer is kept here:
// - No signal: Winsock raises none; a send to a vanished peer just fails.
// - Interruptions: a call fails with WSAEINTR only when another thread
//   cancels it (SHUTDOWN_BOTH does); it is retried, and the retry on the shut
//   socket ends at once.
// - Would-block: the blocking calls (connect, accept, receive) first wait
//   for readiness and retry a would-block report after waiting again, so
//   they work on sockets in either mode; SEND and SEND_TO put the socket in
//   non-blocking mode (for good: Winsock has no per-call MSG_DONTWAIT) and
//   report WOULD_BLOCK.
// - Shutdown wakes every wait: SHUTDOWN_BOTH marks the handle shut (see
//   socket-marks.h), shuts the connection down and cancels every operation
//   on the handle (CancelIoEx), which ends a receive, send or poll blocked on
//   it. Waits without limit also look at the mark every WAIT_SLICE_MS, so a
//   wait that the cancel did not reach ends all the same. A listener, which
//   Winsock cannot shut down, then fails its accepts as on POSIX.
// - Any handle value: WSAPoll and select take socket values themselves (an
//   fd_set is a list of handles, not a bit map), whatever their size.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tesknet/platform/platform.h"
#include "tesknet/platform/system-address.h"
#include "tesknet/platform/windows/handles.h"
#include "tesknet/platform/windows/socket-marks.h"
#include "tesknet/platform/windows/wait-slice.h"

namespace TESK::PLATFORM {
namespace {

using WINDOWS::FROM_SOCKET;
using WINDOWS::TO_SOCKET;

constexpr int WAIT_SLICE_MS = 50;

using SYSTEM::SYSTEM_ADDRESS;

// Waits up to `milliseconds` (negative: without limit) until `fd` is ready
// for `events` (POLLRDNORM or POLLWRNORM), hung up, failed or shut down here.
// True (-1) then; false (0) on a time-out or when the test itself fails.
// 0 looks once and never waits. A timed wait is measured on the
// high-resolution counter (REAL_SECONDS), not on GetTickCount64, which moves
// only every 15.6 ms or so and would stretch a 1 ms wait to its next move.
std::int32_t WAIT_FOR(std::int32_t fd, short events, std::int32_t milliseconds) {
    if (fd == -1) return 0;
    const ::SOCKET socket = TO_SOCKET(fd);
    const double start = REAL_SECONDS();
    for (;;) {
        if (WINDOWS::IS_SHUT(socket)) return -1;
        const int slice =
            WINDOWS::NEXT_SLICE_MS(milliseconds, (REAL_SECONDS() - start) * 1000.0, WAIT_SLICE_MS);
        if (slice < 0) return 0;
        WSAPOLLFD entry{};
        entry.fd = socket;
        entry.events = events;
        const int ready = ::WSAPoll(&entry, 1, slice);
        if (ready > 0) {
            if ((entry.revents & POLLNVAL) != 0) return 0;
            return (entry.revents & (events | POLLHUP | POLLERR)) != 0 ? -1 : 0;
        }
        if (ready < 0 && ::WSAGetLastError() != WSAEINTR) return 0;
        if (milliseconds == 0) return 0;
    }
}

// True when a call that just failed should be made again: it was cancelled,
// or it would have blocked and `fd` has become ready for `events` since.
bool RETRY(std::int32_t fd, short events) {
    const int error = ::WSAGetLastError();
    if (error == WSAEINTR) return true;
    return error == WSAEWOULDBLOCK && WAIT_FOR(fd, events, -1) != 0;
}

bool MAKE_NON_BLOCKING(::SOCKET socket) {
    u_long on = 1;
    return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

// Waits for a connect in progress to end, then reports it: 0 when connected,
// -1 on refusal, failure, shutdown, or once `deadline` (GetTickCount64, 0 for
// none) has passed. select reports a refused connection in the exception
// set, which WSAPoll before Windows 10 2004 never reports at all.
std::int32_t FINISH_PENDING_CONNECT(::SOCKET socket, ULONGLONG deadline) {
    for (;;) {
        if (WINDOWS::IS_SHUT(socket)) return -1;
        long slice_ms = WAIT_SLICE_MS;
        if (deadline != 0) {
            const ULONGLONG now = ::GetTickCount64();
            if (now >= deadline) {
                ::WSASetLastError(WSAETIMEDOUT);
                return -1;
            }
            slice_ms = static_cast<long>(std::min<ULONGLONG>(WAIT_SLICE_MS, deadline - now));
        }
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(socket, &writable);
        FD_SET(socket, &failed);
        timeval slice{0, slice_ms * 1000};
        const int ready = ::select(0, nullptr, &writable, &failed, &slice);
        if (ready < 0 && ::WSAGetLastError() != WSAEINTR) return -1;
        if (ready <= 0) continue;
        int error = 0;
        int length = sizeof(error);
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) !=
                0 ||
            error != 0 || FD_ISSET(socket, &failed)) {
            if (error != 0) ::WSASetLastError(error);
            return -1;
        }
        return 0;
    }
}

// A new socket of `type` that no child process inherits (the Windows form of
// close-on-exec), or INVALID_SOCKET.
::SOCKET NEW_SOCKET(int type, int protocol, int family = AF_INET) {
    if (!WINDOWS::NETWORK_STARTED() || family == AF_UNSPEC) return INVALID_SOCKET;
    ::SOCKET socket = ::WSASocketW(family, type, protocol, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
        // Windows 7 before SP1 does not know the no-inherit flag.
        socket = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (socket != INVALID_SOCKET) {
            ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
        }
    }
    return socket;
}

// An accept's result: a handle that no child process inherits, -1 on
// failure, or INVALID_SOCKET left as it is for the caller to look at.
std::int32_t ACCEPTED(::SOCKET accepted, const SYSTEM_ADDRESS& address, ADDRESS_RECORD* peer,
                      ENDPOINT* peer_endpoint) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
    if (peer != nullptr) SYSTEM::TO_RECORD(address, *peer);
    if (peer_endpoint != nullptr) *peer_endpoint = SYSTEM::TO_ENDPOINT(address);
    return FROM_SOCKET(accepted);
}

bool HAS_PEER(::SOCKET socket) {
    SYSTEM_ADDRESS peer;
    return ::getpeername(socket, peer.get(), &peer.length) == 0;
}

// The error the system holds for the socket (SO_ERROR), or 0.
int HELD_ERROR(::SOCKET socket) {
    int error = 0;
    int length = sizeof(error);
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
        return 0;
    }
    return error;
}

std::int32_t SEND_RESULT(int n) {
    if (n != SOCKET_ERROR) return n;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? WOULD_BLOCK : -1;
}

}  // namespace

std::int32_t STREAM_SOCKET() {
    return FROM_SOCKET(NEW_SOCKET(SOCK_STREAM, IPPROTO_TCP));
}

std::int32_t STREAM_SOCKET(std::uint16_t family) {
    return FROM_SOCKET(NEW_SOCKET(SOCK_STREAM, IPPROTO_TCP, SYSTEM::SYSTEM_FAMILY(family)));
}

std::int32_t SET_IPV6_ONLY(std::int32_t fd, bool only) {
    const DWORD value = only ? 1 : 0;
    return ::setsockopt(TO_SOCKET(fd), IPPROTO_IPV6, IPV6_V6ONLY,
                        reinterpret_cast<const char*>(&value), sizeof(value)) == 0
               ? 0
               : -1;
}

std::int32_t SET_REUSE_ADDRESS(std::int32_t fd) {
    // Winsock's SO_REUSEADDR would let a second socket take a port that a
    // listener holds. SO_EXCLUSIVEADDRUSE keeps that out, as Linux does by
    // itself, and Windows lets a port whose old connections wait in TIME_WAIT
    // be bound again without any option.
    BOOL on = TRUE;
    return ::setsockopt(TO_SOCKET(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                        reinterpret_cast<const char*>(&on), sizeof(on)) == 0
               ? 0
               : -1;
}

namespace {

std::int32_t CONNECT_SYSTEM(std::int32_t fd, const SYSTEM_ADDRESS& address) {
    const ::SOCKET socket = TO_SOCKET(fd);
    if (::connect(socket, address.get(), address.length) == 0) return 0;
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINTR) return FINISH_PENDING_CONNECT(socket, 0);
    return -1;
}

std::int32_t BIND_SYSTEM(std::int32_t fd, const SYSTEM_ADDRESS& address) {
    return ::bind(TO_SOCKET(fd), address.get(), address.length) == 0 ? 0 : -1;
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
    return ::listen(TO_SOCKET(fd), backlog) == 0 ? 0 : -1;
}

std::int32_t ACCEPT_ON(std::int32_t listener, ADDRESS_RECORD* peer, ENDPOINT* peer_endpoint) {
    const ::SOCKET socket = TO_SOCKET(listener);
    for (;;) {
        if (WINDOWS::IS_SHUT(socket)) return -1;
        SYSTEM_ADDRESS address;
        const ::SOCKET accepted = ::accept(socket, address.get(), &address.length);
        if (accepted != INVALID_SOCKET) return ACCEPTED(accepted, address, peer, peer_endpoint);
        // A client that gave up before its turn is not this call's failure.
        if (::WSAGetLastError() == WSAECONNRESET) continue;
        if (!RETRY(listener, POLLRDNORM)) return -1;
    }
}

std::int32_t ACCEPT_NOW(std::int32_t listener, ADDRESS_RECORD* peer, ENDPOINT* peer_endpoint) {
    const ::SOCKET socket = TO_SOCKET(listener);
    if (WINDOWS::IS_SHUT(socket) || !MAKE_NON_BLOCKING(socket)) return -1;
    for (;;) {
        SYSTEM_ADDRESS address;
        const ::SOCKET accepted = ::accept(socket, address.get(), &address.length);
        if (accepted != INVALID_SOCKET) return ACCEPTED(accepted, address, peer, peer_endpoint);
        const int error = ::WSAGetLastError();
        if (error == WSAECONNRESET || error == WSAEINTR) continue;
        return error == WSAEWOULDBLOCK ? WOULD_BLOCK : -1;
    }
}

std::int32_t POLL_READABLE(std::int32_t fd) {
    return WAIT_FOR(fd, POLLRDNORM, 0);
}

std::int32_t WAIT_READABLE(std::int32_t fd, std::int32_t milliseconds) {
    return WAIT_FOR(fd, POLLRDNORM, milliseconds);
}

std::int32_t WAIT_WRITABLE(std::int32_t fd, std::int32_t milliseconds) {
    return WAIT_FOR(fd, POLLWRNORM, milliseconds);
}

void SHUTDOWN_BOTH(std::int32_t fd) {
    if (fd == -1) return;
    const ::SOCKET socket = TO_SOCKET(fd);
    WINDOWS::MARK_SHUT(socket);
    ::shutdown(socket, SD_BOTH);
    ::CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

std::int32_t CLOSE_SOCKET(std::int32_t fd) {
    if (fd == -1) return -1;
    const ::SOCKET socket = TO_SOCKET(fd);
    WINDOWS::FORGET_MARKS(socket);
    return ::closesocket(socket) == 0 ? 0 : -1;
}

std::int32_t RECEIVE(std::int32_t fd, void* buffer, std::int32_t len) {
    const ::SOCKET socket = TO_SOCKET(fd);
    for (;;) {
        // Waiting first keeps the receive itself from blocking, so that the
        // shut mark ends the wait even where a cancel would not reach it.
        if (WAIT_FOR(fd, POLLRDNORM, -1) == 0) return -1;
        const int n = ::recv(socket, static_cast<char*>(buffer), len, 0);
        if (n != SOCKET_ERROR) return n;
        if (WINDOWS::IS_SHUT(socket)) return -1;
        const int error = ::WSAGetLastError();
        if (error != WSAEWOULDBLOCK && error != WSAEINTR) return -1;
    }
}

std::int32_t RECEIVE_NOW(std::int32_t fd, void* buffer, std::int32_t len) {
    // Winsock has no per-call MSG_DONTWAIT: the receive is made only once the
    // socket reads as ready, which a single reader's receive then never blocks
    // on, whatever the socket's mode.
    const ::SOCKET socket = TO_SOCKET(fd);
    for (;;) {
        if (WAIT_FOR(fd, POLLRDNORM, 0) == 0) return WINDOWS::IS_SHUT(socket) ? -1 : WOULD_BLOCK;
        const int n = ::recv(socket, static_cast<char*>(buffer), len, 0);
        if (n != SOCKET_ERROR) return n;
        const int error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK) return WOULD_BLOCK;
        if (error != WSAEINTR || WINDOWS::IS_SHUT(socket)) return -1;
    }
}

std::int32_t PEEK_NOW(std::int32_t fd) {
    // As RECEIVE_NOW: the peek is made only once the socket reads as ready.
    const ::SOCKET socket = TO_SOCKET(fd);
    for (;;) {
        if (WAIT_FOR(fd, POLLRDNORM, 0) == 0) return WINDOWS::IS_SHUT(socket) ? -1 : WOULD_BLOCK;
        char byte = 0;
        const int n = ::recv(socket, &byte, 1, MSG_PEEK);
        if (n != SOCKET_ERROR) return n;
        const int error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK) return WOULD_BLOCK;
        if (error != WSAEINTR || WINDOWS::IS_SHUT(socket)) return -1;
    }
}

std::int32_t SEND(std::int32_t fd, const void* buffer, std::int32_t len) {
    const ::SOCKET socket = TO_SOCKET(fd);
    if (WINDOWS::TAKE_REFUSAL(socket) || !MAKE_NON_BLOCKING(socket)) return -1;
    int n;
    do {
        n = ::send(socket, static_cast<const char*>(buffer), len, 0);
    } while (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR && !WINDOWS::IS_SHUT(socket));
    return SEND_RESULT(n);
}

std::int32_t RECEIVE_FROM(std::int32_t fd, void* buffer, std::int32_t len, ADDRESS_RECORD& from) {
    const ::SOCKET socket = TO_SOCKET(fd);
    for (;;) {
        if (WAIT_FOR(fd, POLLRDNORM, -1) == 0) return -1;
        SYSTEM_ADDRESS address;
        int n =
            ::recvfrom(socket, static_cast<char*>(buffer), len, 0, address.get(), &address.length);
        // A datagram larger than the buffer arrives cut, as on POSIX, instead
        // of failing: the bytes that fitted are kept.
        if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEMSGSIZE) n = len;
        if (n != SOCKET_ERROR) {
            SYSTEM::TO_RECORD(address, from);
            return n;
        }
        if (WINDOWS::IS_SHUT(socket)) return -1;
        // WSAECONNRESET reports an ICMP "port unreachable" for an earlier
        // datagram; POSIX reports none on a socket without a connection.
        const int error = ::WSAGetLastError();
        if (error != WSAEWOULDBLOCK && error != WSAEINTR && error != WSAECONNRESET) return -1;
    }
}

namespace {

std::int32_t SEND_TO_SYSTEM(std::int32_t fd, const void* buffer, std::int32_t len,
                            const SYSTEM_ADDRESS& address) {
    const ::SOCKET socket = TO_SOCKET(fd);
    if (WINDOWS::TAKE_REFUSAL(socket) || !MAKE_NON_BLOCKING(socket)) return -1;
    int n;
    do {
        n = ::sendto(socket, static_cast<const char*>(buffer), len, 0, address.get(),
                     address.length);
    } while (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR && !WINDOWS::IS_SHUT(socket));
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
        ::WSASetLastError(WSAEAFNOSUPPORT);
        return -1;
    }
    const std::int32_t sent = SEND_TO_SYSTEM(fd, buffer, len, address);
    // Winsock takes no IPv4 address on an IPv6 (dual-stack) socket: there
    // it goes as the mapped address.
    const int error = ::WSAGetLastError();
    if (sent == -1 && to.family == ENDPOINT::IPV4 &&
        (error == WSAEFAULT || error == WSAEAFNOSUPPORT || error == WSAEINVAL)) {
        return SEND_TO_SYSTEM(fd, buffer, len, SYSTEM::MAPPED(to));
    }
    return sent;
}

std::int32_t DATAGRAM_SOCKET() {
    return FROM_SOCKET(NEW_SOCKET(SOCK_DGRAM, IPPROTO_UDP));
}

std::int32_t DATAGRAM_SOCKET(std::uint16_t family) {
    return FROM_SOCKET(NEW_SOCKET(SOCK_DGRAM, IPPROTO_UDP, SYSTEM::SYSTEM_FAMILY(family)));
}

std::int32_t LOCAL_ENDPOINT(std::int32_t fd, ADDRESS_RECORD& record) {
    SYSTEM_ADDRESS address;
    if (::getsockname(TO_SOCKET(fd), address.get(), &address.length) != 0 ||
        address.storage.ss_family != AF_INET) {
        return -1;
    }
    SYSTEM::TO_RECORD(address, record);
    return 0;
}

std::int32_t LOCAL_ENDPOINT(std::int32_t fd, ENDPOINT& endpoint) {
    SYSTEM_ADDRESS address;
    if (::getsockname(TO_SOCKET(fd), address.get(), &address.length) != 0) return -1;
    const ENDPOINT local = SYSTEM::TO_ENDPOINT(address);
    if (local.family == ENDPOINT::NONE) return -1;
    endpoint = local;
    return 0;
}

std::int32_t PEER_ENDPOINT(std::int32_t fd, ENDPOINT& endpoint) {
    SYSTEM_ADDRESS address;
    if (::getpeername(TO_SOCKET(fd), address.get(), &address.length) != 0) return -1;
    const ENDPOINT peer = SYSTEM::TO_ENDPOINT(address);
    if (peer.family == ENDPOINT::NONE) return -1;
    endpoint = peer;
    return 0;
}

namespace {

std::int32_t CONNECT_SYSTEM_WITHIN(std::int32_t fd, const SYSTEM_ADDRESS& address, double seconds) {
    // Winsock cannot tell a socket's mode; the layer's sockets are blocking
    // until a send, and the connect leaves this one blocking.
    const ::SOCKET socket = TO_SOCKET(fd);
    if (!MAKE_NON_BLOCKING(socket)) return -1;
    const auto restore = [&](std::int32_t result) {
        u_long off = 0;
        ::ioctlsocket(socket, FIONBIO, &off);
        return result;
    };
    if (::connect(socket, address.get(), address.length) == 0) return restore(0);
    const int error = ::WSAGetLastError();
    if (error != WSAEWOULDBLOCK && error != WSAEINTR) return restore(-1);
    // Rounded up, so the wait never ends before the time-out.
    const double milliseconds = std::ceil(seconds * 1000.0);
    const ULONGLONG deadline =
        ::GetTickCount64() +
        (milliseconds >= 1e15 ? 1000000000000000ull : static_cast<ULONGLONG>(milliseconds));
    const std::int32_t result = FINISH_PENDING_CONNECT(socket, deadline);
    const int failure = ::WSAGetLastError();
    restore(result);
    if (result != 0) ::WSASetLastError(failure);
    return result;
}

}  // namespace

std::int32_t RESET_ON_CLOSE(std::int32_t fd) {
    const linger abort_on_close{1, 0};
    return ::setsockopt(TO_SOCKET(fd), SOL_SOCKET, SO_LINGER,
                        reinterpret_cast<const char*>(&abort_on_close), sizeof(abort_on_close)) == 0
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

std::int32_t START_CONNECT(std::int32_t fd, const ENDPOINT& peer) {
    SYSTEM_ADDRESS address;
    if (!SYSTEM::FROM_ENDPOINT(peer, address)) return -1;
    const ::SOCKET socket = TO_SOCKET(fd);
    if (!MAKE_NON_BLOCKING(socket)) return -1;
    if (::connect(socket, address.get(), address.length) == 0) return 0;
    const int error = ::WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINTR ? WOULD_BLOCK : -1;
}

// select, because it reports a refused connect in the exception set, which
// WSAPoll before Windows 10 2004 never reports.
std::int32_t WAIT_CONNECTS(const std::int32_t* fds, std::int32_t count, std::int32_t milliseconds) {
    if (count <= 0 || count > MAX_CONNECT_WAITS) return -1;
    static_assert(MAX_CONNECT_WAITS <= FD_SETSIZE);
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        long slice_ms = WAIT_SLICE_MS;
        bool last = false;
        if (milliseconds >= 0) {
            const ULONGLONG waited = ::GetTickCount64() - start;
            last = waited + WAIT_SLICE_MS >= static_cast<ULONGLONG>(milliseconds);
            slice_ms = last ? static_cast<long>(static_cast<ULONGLONG>(milliseconds) -
                                                std::min<ULONGLONG>(waited, milliseconds))
                            : WAIT_SLICE_MS;
        }
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        for (std::int32_t i = 0; i < count; ++i) {
            FD_SET(TO_SOCKET(fds[i]), &writable);
            FD_SET(TO_SOCKET(fds[i]), &failed);
        }
        timeval slice{0, slice_ms * 1000};
        const int ready = ::select(0, nullptr, &writable, &failed, &slice);
        if (ready < 0 && ::WSAGetLastError() != WSAEINTR) return -1;
        if (ready <= 0) {
            if (last) return -1;
            continue;
        }
        for (std::int32_t i = 0; i < count; ++i) {
            const ::SOCKET socket = TO_SOCKET(fds[i]);
            if (FD_ISSET(socket, &writable) || FD_ISSET(socket, &failed)) return i;
        }
    }
}

std::int32_t CONNECT_OUTCOME(std::int32_t fd) {
    const ::SOCKET socket = TO_SOCKET(fd);
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    timeval none{0, 0};
    const int ready = ::select(0, nullptr, &writable, &failed, &none);
    if (ready < 0) return -1;
    if (ready == 0) return WOULD_BLOCK;
    const int error = HELD_ERROR(socket);
    if (error != 0) {
        ::WSASetLastError(error);
        return -1;
    }
    if (FD_ISSET(socket, &failed)) return -1;
    return HAS_PEER(socket) ? 0 : -1;
}

std::int32_t SET_BLOCKING(std::int32_t fd) {
    u_long off = 0;
    return ::ioctlsocket(TO_SOCKET(fd), FIONBIO, &off) == 0 ? 0 : -1;
}

namespace {

// Waits for a datagram (without limit, or not at all: WOULD_BLOCK when none
// is there) and takes it. `shut` tells a return after SHUTDOWN_BOTH, whose
// sender reads as zero.
std::int32_t RECEIVE_DATAGRAM_SYSTEM(std::int32_t fd, void* buffer, std::int32_t len,
                                     SYSTEM_ADDRESS& address, bool& shut, bool wait) {
    const ::SOCKET socket = TO_SOCKET(fd);
    for (;;) {
        if (WINDOWS::IS_SHUT(socket)) {
            address = SYSTEM_ADDRESS{};
            shut = true;
            return -1;
        }
        WSAPOLLFD entry{};
        entry.fd = socket;
        entry.events = POLLRDNORM;
        const int ready = ::WSAPoll(&entry, 1, wait ? WAIT_SLICE_MS : 0);
        if (ready < 0 && ::WSAGetLastError() != WSAEINTR) return -1;
        // Wine's WSAPoll that does not wait leaves out a refusal held for a
        // socket with a peer, which one that waits reports as POLLERR: a
        // look that finds nothing asks the socket for it.
        if (ready == 0 && !wait && HELD_ERROR(socket) == WSAECONNREFUSED && HAS_PEER(socket)) {
            WINDOWS::HOLD_REFUSAL(socket);
            return -1;
        }
        if (ready <= 0 && !wait) return WOULD_BLOCK;
        if (ready <= 0) continue;
        // An error held for a socket with a peer (Wine holds a refusal there)
        // is left for the next send to report; one without a peer takes it
        // below and passes it over.
        if ((entry.revents & POLLNVAL) != 0) return -1;
        if ((entry.revents & POLLERR) != 0 && HAS_PEER(socket)) {
            if (HELD_ERROR(socket) == WSAECONNREFUSED) WINDOWS::HOLD_REFUSAL(socket);
            return -1;
        }
        address = SYSTEM_ADDRESS{};
        const int n =
            ::recvfrom(socket, static_cast<char*>(buffer), len, 0, address.get(), &address.length);
        if (n != SOCKET_ERROR) return n;
        const int error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK && !wait) return WOULD_BLOCK;
        if (error == WSAEWOULDBLOCK || error == WSAEINTR) continue;
        // Winsock reports an ICMP "port unreachable" for an earlier datagram
        // to the next receive. POSIX reports none on a socket without a peer,
        // so there it is passed over; with a peer it is held for the send.
        if (error == WSAECONNRESET) {
            if (!HAS_PEER(socket)) continue;
            WINDOWS::HOLD_REFUSAL(socket);
        }
        return -1;
    }
}

// The sender is stored with a datagram, and with the end of a socket shut
// down under the wait.
template <typename SENDER>
std::int32_t RECEIVE_DATAGRAM_FROM(std::int32_t fd, void* buffer, std::int32_t len, SENDER& from,
                                   bool wait) {
    SYSTEM_ADDRESS address;
    bool shut = false;
    const std::int32_t n = RECEIVE_DATAGRAM_SYSTEM(fd, buffer, len, address, shut, wait);
    if (n >= 0 || shut) SYSTEM::STORE_SENDER(address, from);
    return n;
}

}  // namespace

// The receive holds a refusal in the socket's marks already; the caller
// takes it over from there.
std::int32_t TAKE_PENDING_ERROR(std::int32_t fd) {
    return WINDOWS::TAKE_REFUSAL(TO_SOCKET(fd)) ? WSAECONNREFUSED : 0;
}

std::int32_t RECEIVE_DATAGRAM(std::int32_t fd, void* buffer, std::int32_t len,
                              ADDRESS_RECORD& from) {
    return RECEIVE_DATAGRAM_FROM(fd, buffer, len, from, true);
}

std::int32_t RECEIVE_DATAGRAM(std::int32_t fd, void* buffer, std::int32_t len, ENDPOINT& from) {
    return RECEIVE_DATAGRAM_FROM(fd, buffer, len, from, true);
}

std::int32_t RECEIVE_DATAGRAM_NOW(std::int32_t fd, void* buffer, std::int32_t len,
                                  ADDRESS_RECORD& from) {
    return RECEIVE_DATAGRAM_FROM(fd, buffer, len, from, false);
}

std::int32_t RECEIVE_DATAGRAM_NOW(std::int32_t fd, void* buffer, std::int32_t len, ENDPOINT& from) {
    return RECEIVE_DATAGRAM_FROM(fd, buffer, len, from, false);
}

}  // namespace TESK::PLATFORM
