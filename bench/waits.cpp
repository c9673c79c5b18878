// Group W, waiting callers: what callers waiting for bytes cost, how soon a
// waiting GET wakes, and how fast connections can come and go.
//   - 1,000 idle connected pairs with a thread waiting in GET_LINE on each,
//     paced and unpaced: cores over a quiet period, beside the same number
//     of plain pairs with one thread waiting in epoll (WSAPoll on Windows);
//   - wake-up latency: a plain peer sends one byte to an object whose caller
//     waits in a typed GET without limit; the median time from the send to
//     the GET's return, paced and unpaced, beside a plain blocking recv;
//   - churn: connect, 64 bytes, close, 10,000 times, one object opened again
//     and again, beside plain sockets (churn.cpp, shared with group E).
// Apart from the churn, which can put its object on an engine, only calls the
// library has always had are used, so the rest of the group can be built
// against an earlier build for its before figures.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "bench/contenders.h"
#include "bench/median.h"
#include "bench/plain-sockets.h"
#include "bench/sections.h"
#include "bench/usage.h"
#include "tesknet/socket.h"

namespace BENCH {
namespace {

constexpr int WAITING_PAIRS = 1000;
constexpr double QUIET_SECONDS = 3.0;
constexpr int WAKE_UPS = 200;
constexpr int CHURN = 10000;

std::uint16_t PORT_OF(TESK::SOCKET& server) {
    return TESK::RECORD_PORT(server.ADDRESS());
}

// Cores used while `pairs` pairs sit idle with a caller waiting in GET_LINE
// on one side of each.
double WAITING_CORES(std::int32_t paced) {
    TESK::SOCKET server;
    if (server.OPEN_SERVER(LOOPBACK, 0, 1024) != TESK::ERROR_NONE) return NAN;
    std::deque<TESK::SOCKET> near, far;
    for (int i = 0; i < WAITING_PAIRS; ++i) {
        TESK::SOCKET& a = near.emplace_back();
        TESK::SOCKET& b = far.emplace_back();
        a.SET_PACED(paced);
        b.SET_PACED(paced);
        if (a.OPEN_CLIENT(LOOPBACK, PORT_OF(server)) != TESK::ERROR_NONE) return NAN;
        if (b.ACCEPT_FROM(server, 5.0) == 0) return NAN;
    }
    std::vector<std::thread> readers;
    for (TESK::SOCKET& a : near) readers.emplace_back([&a] { a.GET_LINE(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all waiting by now
    const double cpu = PROCESS_CPU_SECONDS();
    const double start = NOW();
    std::this_thread::sleep_for(std::chrono::duration<double>(QUIET_SECONDS));
    const double cores = (PROCESS_CPU_SECONDS() - cpu) / (NOW() - start);
    for (TESK::SOCKET& b : far) b.CLOSE();  // each reader sees its stream end
    for (std::thread& reader : readers) reader.join();
    return cores;
}

// The median microseconds from a plain peer's one-byte send to the return of
// `wait` (a call that returns once the byte is there).
template <typename WAIT>
double MEDIAN_WAKE_UP_US(int sender, WAIT wait) {
    std::vector<double> samples;
    for (int i = 0; i < WAKE_UPS; ++i) {
        double sent_at = 0;
        std::thread peer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the caller waits first
            sent_at = NOW();
            SEND_ALL(sender, "x", 1);
        });
        wait();
        const double woke_at = NOW();
        peer.join();
        samples.push_back((woke_at - sent_at) * 1e6);
    }
    return MEDIAN(samples);
}

double OBJECT_WAKE_UP_US(std::int32_t paced) {
    PLAIN_LISTENER listener;
    TESK::SOCKET object;
    object.SET_PACED(paced);
    if (object.OPEN_CLIENT(LOOPBACK, listener.PORT()) != TESK::ERROR_NONE) return NAN;
    int peer = listener.ACCEPT_ONE();
    const double us = MEDIAN_WAKE_UP_US(peer, [&] {
        std::uint8_t byte = 0;
        std::int32_t one = 1;
        object.GET(&byte, one, 0, 0);
    });
    CLOSE_FD(peer);
    return us;
}

double PLAIN_WAKE_UP_US() {
    PLAIN_PAIR pair;
    return MEDIAN_WAKE_UP_US(pair.a, [&] {
        char byte = 0;
        RECEIVE_SOME(pair.b, &byte, 1);
    });
}

}  // namespace

void RUN_WAITING_CALLERS(TABLE& table, const CONTEXT&) {
    PROGRESS("waiting callers: 1,000 idle waiting pairs, wake-ups, churn (about a minute)");
    const double plain_cores = PLAIN_EPOLL_IDLE_CORES(WAITING_PAIRS);
    const std::string plain_idle =
        FORMAT("%d plain pairs in one poll: %.4f cores", WAITING_PAIRS, plain_cores);
    double most_cores = 0;
    for (const std::int32_t paced : {-1, 0}) {
        const char* mode = paced != 0 ? "paced" : "unpaced";
        const double cores = WAITING_CORES(paced);
        most_cores = std::max(most_cores, cores);
        table.ADD({"W",
                   FORMAT("%d idle connected pairs, a thread waiting in GET_LINE on each, %s",
                          WAITING_PAIRS, mode),
                   FORMAT("%.4f cores", cores), plain_idle, "n/a (baseline about 0)"});
    }
    table.BELOW("1,000 callers waiting in GET_LINE, either mode", most_cores, 0.02, "cores");

    const double plain_us = PLAIN_WAKE_UP_US();
    for (const std::int32_t paced : {-1, 0}) {
        const double us = OBJECT_WAKE_UP_US(paced);
        table.ADD({"W",
                   FORMAT("wake-up of a typed GET waiting without limit, %s (median of %d)",
                          paced != 0 ? "paced" : "unpaced", WAKE_UPS),
                   FORMAT("%.0f µs", us), FORMAT("plain blocking recv: %.0f µs", plain_us),
                   RATIO(us / plain_us)});
    }

    const double plain_rate = PLAIN_CHURN(CHURN);
    for (const std::int32_t paced : {-1, 0}) {
        const double rate = OBJECT_CHURN(nullptr, paced, CHURN);
        table.ADD({"W",
                   FORMAT("churn: connect, 64 bytes, CLOSE, %d times on one object, %s", CHURN,
                          paced != 0 ? "paced" : "unpaced"),
                   FORMAT("%.0f connections/s", rate),
                   FORMAT("plain sockets: %.0f connections/s", plain_rate),
                   RATIO(rate / plain_rate)});
    }
}

}  // namespace BENCH
