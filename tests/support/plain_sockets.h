// The system's socket calls for the tests' plain peers, on POSIX or on
// Winsock, and the few helpers whose spelling differs between the two. A
// Winsock SOCKET is held in an int, as the library holds it in 32 bits.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace TESK_TEST {

// A new plain IPv4 socket of `type` (SOCK_STREAM or SOCK_DGRAM) that no
// child process inherits; -1 on failure.
int PLAIN_SOCKET(int type = SOCK_STREAM);

// Ends the sending direction: the peer sees the end of the stream.
void SHUTDOWN_SENDING(int fd);

// A second handle on the same socket (dup on POSIX, WSADuplicateSocket on
// Windows); -1 on failure.
int DUPLICATE_SOCKET(int fd);

// Bytes received on `fd` and not read yet (FIONREAD); -1 on failure.
long UNREAD_BYTES(int fd);

// True when no child process would inherit `fd` (close-on-exec on POSIX).
bool NOT_INHERITED(int fd);

// An open handle that is not a socket (a pipe's end on POSIX, an event on
// Windows), closed on destruction.
struct NON_SOCKET {
    NON_SOCKET();
    ~NON_SOCKET();
    NON_SOCKET(const NON_SOCKET&) = delete;
    NON_SOCKET& operator=(const NON_SOCKET&) = delete;
    // Whether the handle is still open.
    bool OPEN() const;
    int fd = -1;

  private:
    int other_end_ = -1;
};

}  // namespace TESK_TEST
