/*
 * Gives tests the plain end of a loopback connection and the helpers to move bytes through it.
 * Listeners and datagram peers bind without naming a port and read back the one they got;
 * CONNECTED_PAIR and CONNECT_PLAIN then connect the library's side. Stream reads share one polling
 * loop with a deadline, while SEND_ALL has none and waits as long as send does. The owning types
 * close through CLOSE_FD, which leaves -1 behind, so closing again does nothing.
 */
#include "support/loopback.h"

#ifndef _WIN32
#include <dirent.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/plain_sockets.h"
#include "support/wait.h"
#include "tesknet/net.h"

namespace TESK_TEST {

// A zero sin_port lets bind pick a free port, and getsockname then overwrites `address` with the
// real one. The backlog lets clients connect before ACCEPT_ONE runs.
PLAIN_LISTENER::PLAIN_LISTENER() {
    fd = PLAIN_SOCKET();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(address.sin_port);
}

PLAIN_LISTENER::~PLAIN_LISTENER() {
    CLOSE_FD(fd);
}

int PLAIN_LISTENER::ACCEPT_ONE() {
    std::int32_t client = -1;
    return TESK::ACCEPT_HANDLE(client, nullptr, fd) != 0 ? client : -1;
}

// One thread can connect first and accept afterwards, because the kernel completes the handshake
// from the listen backlog. The listener closes when the constructor ends; the accepted connection
// outlives it.
CONNECTED_PAIR::CONNECTED_PAIR() {
    PLAIN_LISTENER listener;
    if (object.OPEN_CLIENT(LOOPBACK, listener.port) != TESK::ERROR_NONE) {
        throw std::runtime_error("cannot connect over loopback");
    }
    peer = listener.ACCEPT_ONE();
}

CONNECTED_PAIR::~CONNECTED_PAIR() {
    CLOSE_FD(peer);
}

DATAGRAM_PEER::DATAGRAM_PEER() {
    fd = PLAIN_SOCKET(SOCK_DGRAM);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot bind a datagram socket on loopback");
    }
    // The record keeps the leading bytes of the sockaddr_in, port and address still in network
    // byte order, so SEND can pass such a record straight to sendto.
    std::memcpy(&record, &address, sizeof(record));
}

DATAGRAM_PEER::~DATAGRAM_PEER() {
    CLOSE_FD(fd);
}

void DATAGRAM_PEER::SEND(const TESK::ADDRESS_RECORD& to, const std::string& bytes) const {
    ::sendto(fd, bytes.data(), static_cast<int>(bytes.size()), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

std::optional<std::string> DATAGRAM_PEER::RECEIVE(double seconds) const {
    // The wait is in whole milliseconds: 0.25 seconds becomes 250, and anything under 0.001
    // becomes 0.
    if (TESK::PLATFORM::WAIT_READABLE(fd, static_cast<std::int32_t>(seconds * 1000)) == 0) {
        return std::nullopt;
    }
    // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut short. An empty
    // datagram comes back as an empty string, distinct from nullopt.
    std::string bytes(65536, '\0');
    const auto n = ::recv(fd, bytes.data(), static_cast<int>(bytes.size()), 0);
    if (n < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
}

#ifdef _WIN32
constexpr int NO_SIGNAL = 0;  // Winsock raises no signal
#else
// Sending to a peer that has closed then fails with EPIPE instead of raising SIGPIPE, which would
// end the test process.
constexpr int NO_SIGNAL = MSG_NOSIGNAL;
#endif

TESK::ENDPOINT LITERAL(const std::string& text, std::uint16_t port) {
    const std::vector<TESK::ENDPOINT> found = TESK::RESOLVE_ALL(text, port);
    return found.empty() ? TESK::ENDPOINT{} : found[0];
}

int CONNECT_PLAIN(std::uint16_t port) {
    std::int32_t client = -1;
    TESK::ADDRESS_RECORD record{};
    return TESK::CONNECT_ADDRESS(client, record, LOOPBACK, port) == TESK::ERROR_NONE ? client : -1;
}

bool SEND_ALL(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Winsock takes the length as an int, so a piece is at most 1 MiB. send may take less than
        // offered; `sent` advances by what it took, and the next piece starts there.
        const int piece = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20));
        const auto n = ::send(fd, bytes.data() + sent, piece, NO_SIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// Reads up to `count` bytes, stopping at the end of the stream, a failure or
// the deadline.
std::string RECEIVE_UP_TO(int fd, std::size_t count, double seconds) {
    std::string received;
    const auto start = std::chrono::steady_clock::now();
    char chunk[65536];
    while (received.size() < count && SECONDS_SINCE(start) < seconds) {
        // Asking first keeps recv from blocking past the deadline; the 1 ms sleep keeps the wait
        // from spinning.
        if (TESK::IS_READABLE(fd) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // Never asks for more than is still missing, so later bytes stay in the socket for the
        // next call: for 100000 bytes, a full first chunk of 65536 leaves at most 34464 to ask
        // for.
        const int want = static_cast<int>(std::min(sizeof(chunk), count - received.size()));
        const auto n = ::recv(fd, chunk, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received.append(chunk, static_cast<std::size_t>(n));
    }
    return received;
}

}  // namespace

std::string RECEIVE_EXACTLY(int fd, std::size_t count, double seconds) {
    return RECEIVE_UP_TO(fd, count, seconds);
}

std::string RECEIVE_UNTIL_CLOSED(int fd, double seconds) {
    // The largest size_t is a count no stream reaches, so only the end of the stream, a failure or
    // the deadline stops the loop.
    return RECEIVE_UP_TO(fd, static_cast<std::size_t>(-1), seconds);
}

void CLOSE_FD(int& fd) {
    if (fd != -1) TESK::CLOSE_HANDLE(fd);
    fd = -1;
}

void RESET_FD(int& fd) {
    // Linger on with a timeout of 0 makes close drop unsent data and send a reset.
    const linger abort_on_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_on_close),
                 sizeof(abort_on_close));
    CLOSE_FD(fd);
}

void SHRINK_KERNEL_BUFFERS(CONNECTED_PAIR& pair) {
    const int small = 4096;
    ::setsockopt(pair.object.handle.load(), SOL_SOCKET, SO_SNDBUF,
                 reinterpret_cast<const char*>(&small), sizeof(small));
    ::setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small),
                 sizeof(small));
}

std::uint16_t LOCAL_PORT(int fd) {
    // Room for either family: a listener on a port alone is an IPv6 socket
    // where the system has dual stack, and Winsock refuses a smaller buffer.
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    // The port comes back in network byte order in either family; 0 is left to mean failure, as
    // for an unbound socket.
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

std::string PATTERN(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned value = seed;
    for (char& byte : bytes) {
        // A linear congruential step; unsigned overflow wraps, so the sequence is the same
        // everywhere. The byte comes from bits 16 to 23, since the low bits of such a generator
        // repeat after short periods. Seed 1 gives 1103527590, whose first byte is 0xC6.
        value = value * 1103515245u + 12345u;
        byte = static_cast<char>(value >> 16);
    }
    return bytes;
}

#ifdef _WIN32
int OPEN_DESCRIPTORS() {
    // Sockets are kernel handles: multiples of four, handed out lowest first.
    // Only sockets are counted, since Winsock and Wine open other handles
    // (events for blocking calls) lazily in any thread, and Wine's
    // GetProcessHandleCount answers 0.
    constexpr std::uintptr_t HIGHEST = 1 << 16;
    int count = 0;
    for (std::uintptr_t value = 4; value <= HIGHEST; value += 4) {
        int type = 0;
        int length = sizeof(type);
        // The query succeeds only on a socket, so other handles and unused values fall out of the
        // count. The loop makes 16384 such probes.
        if (::getsockopt(static_cast<::SOCKET>(value), SOL_SOCKET, SO_TYPE,
                         reinterpret_cast<char*>(&type), &length) == 0) {
            ++count;
        }
    }
    return count;
}
#else
int OPEN_DESCRIPTORS() {
    int count = 0;
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return -1;
    while (dirent* entry = ::readdir(directory)) {
        // Leaves out "." and "..". With descriptors 0, 1 and 2 open, the directory takes a fourth,
        // and 4 - 1 gives 3.
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(directory);
    return count - 1;  // the directory's own descriptor
}
#endif

}  // namespace TESK_TEST
