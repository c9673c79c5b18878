// Idle cost at scale: N objects that were never opened, then N connected
// pairs of objects (one accepted from a listening object, one connected to
// it) doing nothing, for N = 10, 100 and 1,000. Measured over a quiet period:
// cores used (process CPU time over wall time), context switches a second,
// threads, and resident memory per object. The baseline is the same number of
// plain connected socket pairs with one thread waiting in epoll for all
// (WSAPoll on Windows).
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "bench/plain-sockets.h"
#include "bench/sections.h"
#include "bench/usage.h"
#include "tesknet/socket.h"

namespace BENCH {
namespace {

constexpr double MEASURE_SECONDS = 5.0;
constexpr double BASELINE_SECONDS = 2.0;

struct IDLE {
    double cores = NAN;
    double switches_per_second = NAN;
    int threads = -1;
    double resident_per_object = NAN;  // bytes, since before the objects were made
};

void SETTLE() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// What the process uses over `seconds` of doing nothing, minus `quiet`.
IDLE OVER(double seconds, const IDLE& quiet, std::int64_t resident_before, int objects) {
    const double cpu = PROCESS_CPU_SECONDS();
    const std::int64_t switches = CONTEXT_SWITCHES();
    const double start = NOW();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = NOW() - start;
    IDLE idle;
    // Less what the bench's own threads cost while quiet, never below 0.
    const auto above_quiet = [](double value, double quiet_value) {
        return std::max(0.0, value - (std::isnan(quiet_value) ? 0.0 : quiet_value));
    };
    idle.cores = above_quiet((PROCESS_CPU_SECONDS() - cpu) / wall, quiet.cores);
    idle.switches_per_second = above_quiet(
        static_cast<double>(CONTEXT_SWITCHES() - switches) / wall, quiet.switches_per_second);
    idle.threads = THREAD_COUNT();
    if (objects > 0) {
        idle.resident_per_object =
            static_cast<double>(RESIDENT_BYTES() - resident_before) / objects;
    }
    return idle;
}

#ifdef _WIN32
constexpr char WAITER[] = "WSAPoll";

// N plain pairs, every socket in one WSAPoll that one thread waits in.
IDLE PLAIN_BASELINE(int pairs, const IDLE& quiet) {
    std::vector<std::unique_ptr<PLAIN_PAIR>> sockets;
    std::vector<WSAPOLLFD> entries;
    for (int i = 0; i < pairs; ++i) {
        sockets.push_back(std::make_unique<PLAIN_PAIR>());
        for (int fd : {sockets.back()->a, sockets.back()->b}) {
            WSAPOLLFD entry{};
            entry.fd = static_cast<::SOCKET>(fd);
            entry.events = POLLRDNORM;
            entries.push_back(entry);
        }
    }
    // Woken once at the end, when the pairs are shut down.
    std::thread waiter([&entries] { ::WSAPoll(entries.data(), entries.size(), -1); });
    SETTLE();
    const IDLE idle = OVER(BASELINE_SECONDS, quiet, 0, 0);
    SHUTDOWN_BOTH(sockets.front()->a);
    waiter.join();
    return idle;
}
#else
constexpr char WAITER[] = "epoll";

// N plain pairs, every socket registered with one thread waiting in epoll.
IDLE PLAIN_BASELINE(int pairs, const IDLE& quiet) {
    std::vector<std::unique_ptr<PLAIN_PAIR>> sockets;
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < pairs; ++i) {
        sockets.push_back(std::make_unique<PLAIN_PAIR>());
        for (int fd : {sockets.back()->a, sockets.back()->b}) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        }
    }
    std::thread waiter([epoll] {
        epoll_event events[16];
        // Woken once at the end, when the pairs are shut down.
        ::epoll_wait(epoll, events, 16, -1);
    });
    SETTLE();
    const IDLE idle = OVER(BASELINE_SECONDS, quiet, 0, 0);
    SHUTDOWN_BOTH(sockets.front()->a);
    waiter.join();
    ::close(epoll);
    return idle;
}
#endif

struct SCALE {
    int n;
    IDLE unconnected;
    IDLE connected;
    IDLE plain;
};

std::uint16_t LISTENING_PORT(TESK::SOCKET& server) {
    return server.LOCAL().port;
}

// N objects never opened; then N more, and the 2N as N connected pairs.
void MEASURE(SCALE& scale, const IDLE& quiet) {
    const int n = scale.n;
    const std::int64_t before = RESIDENT_BYTES();
    std::vector<std::unique_ptr<TESK::SOCKET>> objects;
    for (int i = 0; i < n; ++i) objects.push_back(std::make_unique<TESK::SOCKET>());
    SETTLE();
    scale.unconnected = OVER(MEASURE_SECONDS, quiet, before, n);

    for (int i = 0; i < n; ++i) objects.push_back(std::make_unique<TESK::SOCKET>());
    TESK::SOCKET server;
    if (server.OPEN_SERVER(0, 1024) != TESK::ERROR_NONE) return;
    const std::uint16_t port = LISTENING_PORT(server);
    for (int i = 0; i < n; ++i) {
        if (objects[i]->OPEN_CLIENT(LOOPBACK, port) != TESK::ERROR_NONE) return;
        if (objects[n + i]->ACCEPT_FROM(server, 5.0) == 0) return;
    }
    SETTLE();
    scale.connected = OVER(MEASURE_SECONDS, quiet, before, 2 * n);
    objects.clear();
    scale.plain = PLAIN_BASELINE(n, quiet);
}

std::string FIGURES(const IDLE& idle) {
    return FORMAT("%.4f cores, %.0f switches/s, %d threads", idle.cores, idle.switches_per_second,
                  idle.threads);
}

}  // namespace

double PLAIN_EPOLL_IDLE_CORES(int pairs) {
    SETTLE();
    const IDLE quiet = OVER(BASELINE_SECONDS, IDLE{}, 0, 0);
    return PLAIN_BASELINE(pairs, quiet).cores;
}

void RUN_IDLE(TABLE& table, const CONTEXT&) {
    PROGRESS("idle cost at scale: 10, 100 and 1,000 objects and pairs (about 50 s)");
    SETTLE();
    const IDLE quiet = OVER(BASELINE_SECONDS, IDLE{}, 0, 0);
    for (int n : {10, 100, 1000}) {
        SCALE scale{n, {}, {}, {}};
        MEASURE(scale, quiet);
        const std::string plain =
            FORMAT("plain pairs in %s: %s", WAITER, FIGURES(scale.plain).c_str());
        table.ADD({"7", FORMAT("idle, %d objects never opened", n),
                   FIGURES(scale.unconnected) +
                       FORMAT(", %.1f KiB each", scale.unconnected.resident_per_object / 1024),
                   plain, "n/a (baseline about 0)"});
        table.ADD({"7", FORMAT("idle, %d connected pairs of objects", n),
                   FIGURES(scale.connected) +
                       FORMAT(", %.1f KiB each", scale.connected.resident_per_object / 1024),
                   plain, "n/a (baseline about 0)"});
        if (n == 1000) {
            table.BELOW("1,000 idle connected pairs", scale.connected.cores, 0.05, "cores");
            table.BELOW("1,000 idle objects never opened", scale.unconnected.cores, 0.02, "cores");
        }
    }
}

}  // namespace BENCH
