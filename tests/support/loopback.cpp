#include "support/loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "support/wait.h"

namespace TESK_TEST {

PLAIN_LISTENER::PLAIN_LISTENER() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    int client;
    do {
        client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (client < 0 && errno == EINTR);
    return client;
}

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
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot bind a datagram socket on loopback");
    }
    std::memcpy(&record, &address, sizeof(record));
}

DATAGRAM_PEER::~DATAGRAM_PEER() {
    CLOSE_FD(fd);
}

bool SEND_ALL(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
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
        pollfd entry{fd, POLLIN, 0};
        int ready = ::poll(&entry, 1, 100);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        std::size_t want = std::min(sizeof(chunk), count - received.size());
        ssize_t n = ::recv(fd, chunk, want, 0);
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
    return RECEIVE_UP_TO(fd, static_cast<std::size_t>(-1), seconds);
}

void CLOSE_FD(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::uint16_t LOCAL_PORT(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

std::string PATTERN(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned value = seed;
    for (char& byte : bytes) {
        value = value * 1103515245u + 12345u;
        byte = static_cast<char>(value >> 16);
    }
    return bytes;
}

int OPEN_DESCRIPTORS() {
    int count = 0;
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return -1;
    while (dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(directory);
    return count - 1;  // the directory's own descriptor
}

}  // namespace TESK_TEST
