// Winsock stream and datagram calls behind the platform layer.
//
// Winsock raises no signal, so a send to a vanished peer just fails; a call
// is interrupted (WSAEINTR) only when another thread cancels it, and it is
// then retried like an interrupted POSIX call: after SHUTDOWN_BOTH the retry
// fails at once. Sockets are blocking, but a would-block report (WSAEWOULDBLOCK)
// is waited out for readiness and retried, never returned as a failure.
// Windows never lets a child process inherit a socket made here: sockets are
// made without WSA_FLAG_NO_HANDLE_INHERIT only on systems that lack the flag.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "tesknet/platform/platform.h"
#include "tesknet/platform/windows/handles.h"

namespace TESK::PLATFORM {
namespace {

using WINDOWS::FROM_SOCKET;
using WINDOWS::TO_SOCKET;

sockaddr_in TO_SOCKADDR(const ADDRESS_RECORD& record) {
    sockaddr_in address{};
    static_assert(sizeof(address) == sizeof(record));
    std::memcpy(&address, &record, sizeof(address));
    return address;
}

void FROM_SOCKADDR(const sockaddr_in& address, ADDRESS_RECORD& record) {
    std::memcpy(&record, &address, sizeof(record));
}

// Waits until `fd` is ready for `events` (POLLRDNORM or POLLWRNORM) or has
// failed; false when the wait itself fails.
bool WAIT_READY(::SOCKET fd, short events) {
    WSAPOLLFD entry{};
    entry.fd = fd;
    entry.events = events;
    return ::WSAPoll(&entry, 1, -1) >= 0;
}

// True when the last call should be made again: cancelled by another thread,
// or it would have blocked and `fd` is now ready for `events`.
bool RETRY(::SOCKET fd, short events) {
    const int error = ::WSAGetLastError();
    if (error == WSAEINTR) return true;
    return error == WSAEWOULDBLOCK && WAIT_READY(fd, events);
}

::SOCKET NEW_SOCKET(int type, int protocol) {
    if (!WINDOWS::NETWORK_STARTED()) return INVALID_SOCKET;
    ::SOCKET fd = ::WSASocketW(AF_INET, type, protocol, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (fd == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
        // Windows 7 before SP1 does not know the no-inherit flag.
        fd = ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (fd != INVALID_SOCKET) {
            ::SetHandleInformation(reinterpret_cast<HANDLE>(fd), HANDLE_FLAG_INHERIT, 0);
        }
    }
    return fd;
}

// Waits for a connect that reported would-block to finish, then reports it.
std::int32_t FINISH_PENDING_CONNECT(::SOCKET fd) {
    if (!WAIT_READY(fd, POLLWRNORM)) return -1;
    int error = 0;
    int length = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0 ||
        error != 0) {
        return -1;
    }
    return 0;
}

}  // namespace

std::int32_t STREAM_SOCKET() {
    return FROM_SOCKET(NEW_SOCKET(SOCK_STREAM, IPPROTO_TCP));
}

std::int32_t SET_REUSE_ADDRESS(std::int32_t fd) {
    // Winsock's SO_REUSEADDR would let a second socket take a port that a
    // listener holds; SO_EXCLUSIVEADDRUSE is what keeps that out, as Linux does
    // by itself, while a port left in TIME_WAIT can still be bound again.
    BOOL one = TRUE;
    return ::setsockopt(TO_SOCKET(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                        reinterpret_cast<const char*>(&one), sizeof(one)) == 0
               ? 0
               : -1;
}

std::int32_t CONNECT_TO(std::int32_t fd, const ADDRESS_RECORD& record) {
    const ::SOCKET socket = TO_SOCKET(fd);
    sockaddr_in address = TO_SOCKADDR(record);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return 0;
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINTR) return FINISH_PENDING_CONNECT(socket);
    return -1;
}

std::int32_t BIND_TO(std::int32_t fd, const ADDRESS_RECORD& record) {
    sockaddr_in address = TO_SOCKADDR(record);
    return ::bind(TO_SOCKET(fd), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? 0
                                                                                              : -1;
}

std::int32_t LISTEN_ON(std::int32_t fd, std::int32_t backlog) {
    return ::listen(TO_SOCKET(fd), backlog) == 0 ? 0 : -1;
}

std::int32_t ACCEPT_ON(std::int32_t listener, ADDRESS_RECORD* peer) {
    const ::SOCKET socket = TO_SOCKET(listener);
    sockaddr_in address{};
    ::SOCKET accepted;
    do {
        int length = sizeof(address);
        accepted = ::accept(socket, reinterpret_cast<sockaddr*>(&address), &length);
    } while (accepted == INVALID_SOCKET && RETRY(socket, POLLRDNORM));
    if (accepted == INVALID_SOCKET) return -1;
    // An accepted socket takes the listener's attributes, the no-inherit flag
    // among them; clearing it once more costs nothing.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
    if (peer != nullptr) FROM_SOCKADDR(address, *peer);
    return FROM_SOCKET(accepted);
}

std::int32_t POLL_READABLE(std::int32_t fd) {
    // WSAPoll takes any handle value; select's fd_set would hold only 64.
    if (fd == -1) return 0;
    WSAPOLLFD entry{};
    entry.fd = TO_SOCKET(fd);
    entry.events = POLLRDNORM;
    const int ready = ::WSAPoll(&entry, 1, 0);
    if (ready <= 0 || (entry.revents & POLLNVAL) != 0) return 0;
    return (entry.revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0 ? -1 : 0;
}

void SHUTDOWN_BOTH(std::int32_t fd) {
    // shutdown alone does not end a receive or send that another thread is
    // blocked in; cancelling every operation on the socket does, and the
    // retry that follows fails at once on the shut socket.
    const ::SOCKET socket = TO_SOCKET(fd);
    ::shutdown(socket, SD_BOTH);
    ::CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

std::int32_t CLOSE_SOCKET(std::int32_t fd) {
    if (fd == -1) return -1;
    return ::closesocket(TO_SOCKET(fd)) == 0 ? 0 : -1;
}

std::int32_t RECEIVE(std::int32_t fd, void* buffer, std::int32_t len) {
    const ::SOCKET socket = TO_SOCKET(fd);
    int n;
    do {
        n = ::recv(socket, static_cast<char*>(buffer), len, 0);
    } while (n == SOCKET_ERROR && RETRY(socket, POLLRDNORM));
    return n == SOCKET_ERROR ? -1 : n;
}

std::int32_t SEND(std::int32_t fd, const void* buffer, std::int32_t len) {
    const ::SOCKET socket = TO_SOCKET(fd);
    int n;
    do {
        n = ::send(socket, static_cast<const char*>(buffer), len, 0);
    } while (n == SOCKET_ERROR && RETRY(socket, POLLWRNORM));
    return n == SOCKET_ERROR ? -1 : n;
}

std::int32_t RECEIVE_FROM(std::int32_t fd, void* buffer, std::int32_t len, ADDRESS_RECORD& from) {
    const ::SOCKET socket = TO_SOCKET(fd);
    sockaddr_in address{};
    int n;
    do {
        int length = sizeof(address);
        n = ::recvfrom(socket, static_cast<char*>(buffer), len, 0,
                       reinterpret_cast<sockaddr*>(&address), &length);
    } while (n == SOCKET_ERROR && RETRY(socket, POLLRDNORM));
    // A datagram larger than the buffer arrives cut, as on POSIX, instead of
    // failing: the bytes that fitted are kept.
    if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEMSGSIZE) n = len;
    if (n != SOCKET_ERROR) FROM_SOCKADDR(address, from);
    return n == SOCKET_ERROR ? -1 : n;
}

std::int32_t SEND_TO(std::int32_t fd, const void* buffer, std::int32_t len,
                     const ADDRESS_RECORD& to) {
    const ::SOCKET socket = TO_SOCKET(fd);
    sockaddr_in address = TO_SOCKADDR(to);
    int n;
    do {
        n = ::sendto(socket, static_cast<const char*>(buffer), len, 0,
                     reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } while (n == SOCKET_ERROR && RETRY(socket, POLLWRNORM));
    return n == SOCKET_ERROR ? -1 : n;
}

}  // namespace TESK::PLATFORM
