// The readiness set on Linux: one epoll instance, level-triggered, and an
// eventfd in it that WAKE_POLLER writes to. The wake-up's key is one no
// caller's can be, and the wait takes it out of the reports.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <new>

#include "tesknet/platform/platform.h"

namespace TESK::PLATFORM {

struct POLLER {
    int epoll = -1;
    int wake = -1;
};

namespace {

constexpr std::uint64_t WAKE_KEY = ~std::uint64_t{0};
constexpr std::int32_t MOST_AT_ONCE = 256;

std::uint32_t EPOLL_EVENTS(std::uint32_t interest) {
    std::uint32_t events = 0;
    if ((interest & READABLE) != 0) events |= EPOLLIN | EPOLLRDHUP;
    if ((interest & WRITABLE) != 0) events |= EPOLLOUT;
    return events;
}

// epoll_pwait2 keeps the time to the nanosecond; a kernel without it (before
// Linux 5.11) gets epoll_wait, with the time rounded up to milliseconds.
int WAIT_EPOLL(int epoll, epoll_event* events, int most, double seconds) {
    if (seconds < 0) return ::epoll_wait(epoll, events, most, -1);
    static std::atomic<bool> precise{true};
    if (precise.load(std::memory_order_relaxed)) {
        const auto whole = static_cast<std::int64_t>(seconds);
        timespec time{};
        time.tv_sec = static_cast<time_t>(whole);
        time.tv_nsec = static_cast<long>((seconds - static_cast<double>(whole)) * 1e9);
        const int n = ::epoll_pwait2(epoll, events, most, &time, nullptr);
        if (n >= 0 || errno != ENOSYS) return n;
        precise.store(false, std::memory_order_relaxed);
    }
    return ::epoll_wait(epoll, events, most, static_cast<int>(std::ceil(seconds * 1000.0)));
}

// `first`, and `second` when the first failed with `missed` (the set did
// or did not hold the handle after all): 0 or -1.
std::int32_t WATCH_BY(POLLER* poller, std::int32_t fd, std::uint64_t key, std::uint32_t interest,
                      int first, int missed, int second) {
    epoll_event event{};
    event.events = EPOLL_EVENTS(interest);
    event.data.u64 = key;
    if (::epoll_ctl(poller->epoll, first, fd, &event) == 0) return 0;
    if (errno != missed) return -1;
    return ::epoll_ctl(poller->epoll, second, fd, &event) == 0 ? 0 : -1;
}

}  // namespace

POLLER* OPEN_POLLER() {
    auto* poller = new (std::nothrow) POLLER;
    if (poller == nullptr) return nullptr;
    poller->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    poller->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = WAKE_KEY;
    if (poller->epoll == -1 || poller->wake == -1 ||
        ::epoll_ctl(poller->epoll, EPOLL_CTL_ADD, poller->wake, &event) != 0) {
        CLOSE_POLLER(poller);
        return nullptr;
    }
    return poller;
}

void CLOSE_POLLER(POLLER* poller) {
    if (poller == nullptr) return;
    if (poller->wake != -1) ::close(poller->wake);
    if (poller->epoll != -1) ::close(poller->epoll);
    delete poller;
}

std::int32_t WATCH(POLLER* poller, std::int32_t fd, std::uint64_t key, std::uint32_t interest) {
    return WATCH_BY(poller, fd, key, interest, EPOLL_CTL_MOD, ENOENT, EPOLL_CTL_ADD);
}

std::int32_t START_WATCHING(POLLER* poller, std::int32_t fd, std::uint64_t key,
                            std::uint32_t interest) {
    return WATCH_BY(poller, fd, key, interest, EPOLL_CTL_ADD, EEXIST, EPOLL_CTL_MOD);
}

void UNWATCH(POLLER* poller, std::int32_t fd) {
    ::epoll_ctl(poller->epoll, EPOLL_CTL_DEL, fd, nullptr);
}

void FORGET(POLLER*, std::int32_t) {}

bool CLOSED_HANDLES_LEAVE_SETS() {
    return true;
}

bool ANY_THREAD_STARTS_WATCHING() {
    return true;
}

std::int32_t WAIT_FOR_READINESS(POLLER* poller, READINESS* ready, std::int32_t capacity,
                                double seconds) {
    epoll_event events[MOST_AT_ONCE];
    const int most = capacity < MOST_AT_ONCE ? capacity : MOST_AT_ONCE;
    // An interrupted wait is not made again with the whole time: under a
    // stream of signals it would never end. The caller works out what is
    // left and waits again.
    const int n = WAIT_EPOLL(poller->epoll, events, most, seconds);
    if (n < 0) return errno == EINTR ? 0 : -1;
    std::int32_t count = 0;
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == WAKE_KEY) {
            std::uint64_t drained = 0;
            while (::read(poller->wake, &drained, sizeof(drained)) < 0 && errno == EINTR) {
            }
            continue;
        }
        std::uint32_t found = 0;
        if ((events[i].events & (EPOLLIN | EPOLLRDHUP)) != 0) found |= READABLE;
        if ((events[i].events & EPOLLOUT) != 0) found |= WRITABLE;
        if ((events[i].events & (EPOLLHUP | EPOLLERR)) != 0) found |= READABLE | WRITABLE;
        ready[count++] = READINESS{events[i].data.u64, found};
    }
    return count;
}

void WAKE_POLLER(POLLER* poller) {
    const std::uint64_t one = 1;
    while (::write(poller->wake, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

}  // namespace TESK::PLATFORM
