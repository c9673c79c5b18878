// The readiness set on Windows: WSAPoll over a list of the watched handles
// and one wake-up socket, a loopback datagram socket connected to itself
// that WAKE_POLLER sends a byte to. WSAPoll is level-triggered like the
// layer's contract; it holds no kernel state, so the list is the set.
// A handle closed while watched reports POLLNVAL, passed on as both events
// until UNWATCH removes it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "tesknet/platform/platform.h"
#include "tesknet/platform/windows/handles.h"

namespace TESK::PLATFORM {

// Keeps the watched sockets in a plain list that WATCH and UNWATCH edit, and builds the poll array
// from it anew for each wait. In that array the wake-up socket takes slot 0, and entries and keys
// run in parallel, so a result at index i is reported under keys[i]. The list has no lock and
// belongs to the waiting thread, while WAKE_POLLER touches only the wake-up socket and so can end
// a wait from another thread. CLOSE_POLLER must come after the last use by either.
struct POLLER {
    struct WATCHED {
        ::SOCKET socket;
        std::uint64_t key;
        std::uint32_t interest;
    };
    std::vector<WATCHED> watched;  // the waiting thread's alone
    // Members rather than locals, so their capacity is reused from one wait to the next.
    std::vector<WSAPOLLFD> entries;
    std::vector<std::uint64_t> keys;
    ::SOCKET wake = INVALID_SOCKET;
};

namespace {

using WINDOWS::TO_SOCKET;

constexpr std::int32_t MOST_AT_ONCE = 256;

::SOCKET WAKE_SOCKET() {
    if (!WINDOWS::NETWORK_STARTED()) return INVALID_SOCKET;
    ::SOCKET wake = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (wake == INVALID_SOCKET) return wake;
    // The port stays 0, so bind picks a free one; getsockname reads it back into the same record,
    // which connect then uses to aim the socket at itself.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    // Without this the drain in WAIT_FOR_READINESS would block once the queue is empty.
    u_long non_blocking = 1;
    if (::bind(wake, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(wake, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::connect(wake, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::ioctlsocket(wake, FIONBIO, &non_blocking) != 0) {
        ::closesocket(wake);
        return INVALID_SOCKET;
    }
    return wake;
}

short POLL_EVENTS(std::uint32_t interest) {
    short events = 0;
    if ((interest & READABLE) != 0) events |= POLLRDNORM;
    if ((interest & WRITABLE) != 0) events |= POLLWRNORM;
    return events;
}

}  // namespace

POLLER* OPEN_POLLER() {
    auto* poller = new (std::nothrow) POLLER;
    if (poller == nullptr) return nullptr;
    poller->wake = WAKE_SOCKET();
    if (poller->wake == INVALID_SOCKET) {
        delete poller;
        return nullptr;
    }
    return poller;
}

void CLOSE_POLLER(POLLER* poller) {
    if (poller == nullptr) return;
    ::closesocket(poller->wake);
    delete poller;
}

std::int32_t WATCH(POLLER* poller, std::int32_t fd, std::uint64_t key, std::uint32_t interest) {
    const ::SOCKET socket = TO_SOCKET(fd);
    // A socket is listed at most once: watching it again replaces its key and interest.
    for (POLLER::WATCHED& one : poller->watched) {
        if (one.socket == socket) {
            one.key = key;
            one.interest = interest;
            return 0;
        }
    }
    try {
        poller->watched.push_back(POLLER::WATCHED{socket, key, interest});
    } catch (...) {
        return -1;
    }
    return 0;
}

// The list is searched either way.
std::int32_t START_WATCHING(POLLER* poller, std::int32_t fd, std::uint64_t key,
                            std::uint32_t interest) {
    return WATCH(poller, fd, key, interest);
}

void UNWATCH(POLLER* poller, std::int32_t fd) {
    const ::SOCKET socket = TO_SOCKET(fd);
    auto& watched = poller->watched;
    for (std::size_t i = 0; i < watched.size(); ++i) {
        if (watched[i].socket == socket) {
            // The last entry fills the gap, so the list's order is not kept.
            watched[i] = watched.back();
            watched.pop_back();
            return;
        }
    }
}

void FORGET(POLLER* poller, std::int32_t fd) {
    UNWATCH(poller, fd);
}

bool CLOSED_HANDLES_LEAVE_SETS() {
    return false;
}

// WATCH may move the list's storage while a wait is walking it.
bool ANY_THREAD_STARTS_WATCHING() {
    return false;
}

// Returns how many entries of ready were filled, 0 on a time-out or a mere wake-up, -1 on failure.
std::int32_t WAIT_FOR_READINESS(POLLER* poller, READINESS* ready, std::int32_t capacity,
                                double seconds) {
    auto& entries = poller->entries;
    auto& keys = poller->keys;
    try {
        entries.clear();
        keys.clear();
        WSAPOLLFD wake{};
        wake.fd = poller->wake;
        wake.events = POLLRDNORM;
        entries.push_back(wake);
        // A filler that keeps the indexes aligned; the result loop starts at 1 and never reports
        // it.
        keys.push_back(0);
        for (const POLLER::WATCHED& one : poller->watched) {
            // A handle watched for nothing is not polled: WSAPoll would still
            // report its hang-up.
            if (one.interest == 0) continue;
            WSAPOLLFD entry{};
            entry.fd = one.socket;
            entry.events = POLL_EVENTS(one.interest);
            entries.push_back(entry);
            keys.push_back(one.key);
        }
    } catch (...) {
        return -1;
    }
    // Rounded up, so that 0.0004 seconds waits 1 ms instead of becoming 0, which would return at
    // once.
    const int milliseconds = seconds < 0 ? -1 : static_cast<int>(std::ceil(seconds * 1000.0));
    const int n = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), milliseconds);
    if (n < 0) return ::WSAGetLastError() == WSAEINTR ? 0 : -1;
    // Takes every queued byte, since one left behind would end the next wait too.
    if ((entries[0].revents & POLLRDNORM) != 0) {
        char drained[64];
        while (::recv(poller->wake, drained, sizeof(drained), 0) > 0) {
        }
    }
    // Sockets beyond the limit are not lost: those still ready can be reported by a later wait.
    const std::int32_t most = capacity < MOST_AT_ONCE ? capacity : MOST_AT_ONCE;
    std::int32_t count = 0;
    for (std::size_t i = 1; i < entries.size() && count < most; ++i) {
        const short revents = entries[i].revents;
        std::uint32_t found = 0;
        if ((revents & POLLRDNORM) != 0) found |= READABLE;
        if ((revents & POLLWRNORM) != 0) found |= WRITABLE;
        // Reported whatever the interest was: a hang-up on a socket watched only for READABLE
        // gives both events, so the owner's next call meets the error.
        if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) found |= READABLE | WRITABLE;
        if (found != 0) ready[count++] = READINESS{keys[i], found};
    }
    return count;
}

// A byte sent before the wait begins stays queued and ends that wait at once, so an early wake-up
// still counts.
void WAKE_POLLER(POLLER* poller) {
    const char byte = 0;
    ::send(poller->wake, &byte, 1, 0);
}

}  // namespace TESK::PLATFORM
