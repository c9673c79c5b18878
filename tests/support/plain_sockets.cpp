/*
 * Wraps the few socket and handle calls that differ between Winsock and POSIX, one set of
 * definitions for each, so that tests use a single int descriptor on both. Creation and
 * duplication ask for a descriptor that children do not inherit, and failures turn into -1, which
 * NON_SOCKET's destructor takes as nothing to close.
 */
#include "support/plain_sockets.h"

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/ioctl.h>
#endif

namespace TESK_TEST {

#ifdef _WIN32

int PLAIN_SOCKET(int type) {
    const ::SOCKET fd = ::WSASocketW(AF_INET, type, 0, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return fd == INVALID_SOCKET ? -1 : static_cast<int>(fd);
}

void SHUTDOWN_SENDING(int fd) {
    ::shutdown(fd, SD_SEND);
}

int DUPLICATE_SOCKET(int fd) {
    WSAPROTOCOL_INFOW info{};
    if (::WSADuplicateSocketW(fd, ::GetCurrentProcessId(), &info) != 0) return -1;
    // The three FROM_PROTOCOL_INFO arguments make WSASocketW take family, type and protocol from
    // `info`, so the result is a second handle on the same socket rather than a new one.
    const ::SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
                                       &info, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return copy == INVALID_SOCKET ? -1 : static_cast<int>(copy);
}

long UNREAD_BYTES(int fd) {
    u_long pending = 0;
    return ::ioctlsocket(fd, FIONREAD, &pending) == 0 ? static_cast<long>(pending) : -1;
}

bool NOT_INHERITED(int fd) {
    DWORD flags = 0;
    return ::GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)),
                                  &flags) != 0 &&
           (flags & HANDLE_FLAG_INHERIT) == 0;
}

NON_SOCKET::NON_SOCKET() {
    const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event != nullptr) fd = static_cast<int>(reinterpret_cast<std::intptr_t>(event));
}

NON_SOCKET::~NON_SOCKET() {
    if (fd != -1) ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)));
}

bool NON_SOCKET::OPEN() const {
    DWORD flags = 0;
    return ::GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)),
                                  &flags) != 0;
}

#else

int PLAIN_SOCKET(int type) {
    // Setting close-on-exec within the socket call leaves no moment in which another thread's fork
    // and exec could pass the descriptor on.
    return ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
}

void SHUTDOWN_SENDING(int fd) {
    ::shutdown(fd, SHUT_WR);
}

int DUPLICATE_SOCKET(int fd) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

long UNREAD_BYTES(int fd) {
    int pending = 0;
    return ::ioctl(fd, FIONREAD, &pending) == 0 ? pending : -1;
}

bool NOT_INHERITED(int fd) {
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

NON_SOCKET::NON_SOCKET() {
    int ends[2];
    // Both ends stay open until destruction. If pipe fails, both members keep -1.
    if (::pipe(ends) != 0) return;
    fd = ends[0];
    other_end_ = ends[1];
}

NON_SOCKET::~NON_SOCKET() {
    if (fd != -1) ::close(fd);
    if (other_end_ != -1) ::close(other_end_);
}

bool NON_SOCKET::OPEN() const {
    return ::fcntl(fd, F_GETFD) != -1;
}

#endif

}  // namespace TESK_TEST
