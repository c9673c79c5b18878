// The engine group's workloads on plain sockets: idle pairs in one epoll,
// busy pairs on blocking sockets (a thread a direction) or nonblocking ones
// in one epoll loop. Where epoll is missing (Windows) the epoll sides fail.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cmath>
#include <memory>
#include <vector>

#include "bench/contenders.h"
#include "bench/sections.h"
#include "bench/start-gate.h"

namespace BENCH {

double PLAIN_BLOCKING_BUSY_SECONDS(int pairs) {
    std::vector<std::unique_ptr<PLAIN_PAIR>> sockets;
    for (int i = 0; i < pairs; ++i) {
        sockets.push_back(std::make_unique<PLAIN_PAIR>());
        if (sockets.back()->b < 0) return NAN;
    }
    const std::vector<char> source(BUSY_BYTES, 'b');
    std::vector<std::int64_t> got(2 * static_cast<std::size_t>(pairs), 0);
    std::vector<std::thread> threads;
    START_GATE gate(4 * pairs);
    for (int i = 0; i < 2 * pairs; ++i) {
        const auto& pair = sockets[static_cast<std::size_t>(i / 2)];
        const int fd = i % 2 == 0 ? pair->a : pair->b;
        threads.emplace_back([&, fd] {
            gate.ARRIVE_AND_WAIT();
            SEND_ALL(fd, source.data(), source.size());
        });
        threads.emplace_back([&, fd, i] {
            gate.ARRIVE_AND_WAIT();
            got[static_cast<std::size_t>(i)] = RECEIVE_COUNT(fd, BUSY_BYTES, BUSY_PIECE);
        });
    }
    const double start = gate.OPEN_WHEN_ALL_ARRIVED();
    for (std::thread& thread : threads) thread.join();
    const double seconds = NOW() - start;
    for (const std::int64_t bytes : got) {
        if (bytes != BUSY_BYTES) return NAN;
    }
    return seconds;
}

#ifdef _WIN32
int PLAIN_IDLE_SERVER(int, const LISTENING& listening) {
    listening(0);
    return 0;
}
int PLAIN_IDLE_CLIENTS(int, std::uint16_t) {
    return 0;
}
double PLAIN_EPOLL_BUSY_SECONDS(int) {
    return NAN;
}
#else
namespace {

// Sockets registered for reading with one thread waiting in epoll for
// them, for as long as the process lives.
class EPOLL_HOLDER {
  public:
    EPOLL_HOLDER() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        std::thread([epoll = epoll_] {
            epoll_event events[16];
            while (::epoll_wait(epoll, events, 16, -1) >= 0 || errno == EINTR) {
            }
        }).detach();
    }
    void HOLD(int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }

  private:
    int epoll_;
};

}  // namespace

int PLAIN_IDLE_SERVER(int pairs, const LISTENING& listening) {
    auto* listener = new PLAIN_LISTENER;  // never freed: the process ends with it
    auto* holder = new EPOLL_HOLDER;
    listening(listener->PORT());
    int held = 0;
    for (; held < pairs; ++held) {
        const int fd = listener->ACCEPT_WITHIN(ACCEPT_GIVE_UP_SECONDS);
        if (fd < 0) break;
        holder->HOLD(fd);
    }
    return held;
}

int PLAIN_IDLE_CLIENTS(int pairs, std::uint16_t port) {
    auto* holder = new EPOLL_HOLDER;  // never freed: the process ends with it
    int held = 0;
    for (; held < pairs; ++held) {
        const int fd = PLAIN_CONNECT(port);
        if (fd < 0) break;
        holder->HOLD(fd);
    }
    return held;
}

double PLAIN_EPOLL_BUSY_SECONDS(int pairs) {
    std::vector<std::unique_ptr<PLAIN_PAIR>> sockets;
    for (int i = 0; i < pairs; ++i) {
        sockets.push_back(std::make_unique<PLAIN_PAIR>());
        if (sockets.back()->b < 0) return NAN;
    }
    struct SIDE {
        int fd;
        std::int64_t to_send = BUSY_BYTES;
        std::int64_t to_receive = BUSY_BYTES;
    };
    std::vector<SIDE> sides;
    for (const auto& pair : sockets) {
        sides.push_back({pair->a});
        sides.push_back({pair->b});
    }
    // Edge-triggered: each readiness is used up (sent or read until the
    // system says "would block") before the next wait.
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < sides.size(); ++i) {
        ::fcntl(sides[i].fd, F_SETFL, ::fcntl(sides[i].fd, F_GETFL) | O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT | EPOLLET;
        event.data.u64 = i;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, sides[i].fd, &event);
    }
    const std::vector<char> source(BUSY_BYTES, 'b');
    std::vector<char> piece(BUSY_PIECE);
    std::size_t unfinished = sides.size();
    std::vector<epoll_event> events(256);
    bool failed = false;
    const double start = NOW();
    while (unfinished > 0 && !failed) {
        const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 5000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;  // nothing moved for 5 s
        for (int e = 0; e < ready && !failed; ++e) {
            SIDE& side = sides[events[static_cast<std::size_t>(e)].data.u64];
            if (side.to_send == 0 && side.to_receive == 0) continue;
            ssize_t sent = 0;
            while (side.to_send > 0 &&
                   (sent = ::send(side.fd, source.data() + (BUSY_BYTES - side.to_send),
                                  static_cast<std::size_t>(side.to_send), MSG_NOSIGNAL)) > 0) {
                side.to_send -= sent;
            }
            ssize_t got = 0;
            while (side.to_receive > 0 &&
                   (got = ::recv(side.fd, piece.data(), piece.size(), 0)) > 0) {
                side.to_receive -= got;
            }
            // A failed send, or a stream that ended early.
            failed = (side.to_send > 0 && errno != EAGAIN) ||
                     (side.to_receive > 0 && (got == 0 || errno != EAGAIN));
            if (side.to_send == 0 && side.to_receive == 0) --unfinished;
        }
    }
    const double seconds = NOW() - start;
    ::close(epoll);
    return unfinished == 0 ? seconds : NAN;
}
#endif

}  // namespace BENCH
