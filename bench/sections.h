// The benchmark's measurements, one function per group of rows. Each adds its
// rows (figure, baseline, ratio) and its targets to the table.
#pragma once

#include <string>
#include <vector>

#include "bench/table.h"

namespace BENCH {

struct CONTEXT {
    // Mean length of a worker cycle's sleep, measured during bulk receive.
    double cycle_ms = 1.0;
    // Where the rate limiter's bytes per 100 ms go (empty: nowhere).
    std::string series_path;
    // Where group 9 writes its figures against plain for the picture (empty:
    // nowhere).
    std::string modes_path;
};

// 1: bulk receive (typed GET, GET_UNTIL) against a plain recv loop and the
// nominal ceiling; sets context.cycle_ms.
void RUN_BULK_RECEIVE(TABLE& table, CONTEXT& context);
// 2: bulk send and many small messages through PUT against plain sends.
void RUN_BULK_SEND(TABLE& table, const CONTEXT& context);
// 3: 64-byte round trips between two objects against two plain sockets.
void RUN_ROUND_TRIP(TABLE& table, const CONTEXT& context);
// 4: GET_UNTIL cost per MiB at 1, 4 and 16 MiB, and GET_LINE off a 1, 16
// and 64 MiB backlog (ADD_LINE_BACKLOG_ROWS, which it calls).
void RUN_GET_UNTIL_SCALING(TABLE& table, const CONTEXT& context);
void ADD_LINE_BACKLOG_ROWS(TABLE& table);
// 5: a receive backlog and a send queue that grow while the reader lags.
void RUN_FALLING_BEHIND(TABLE& table, const CONTEXT& context);
// 6: send and receive limits, sustained rate and reported rate.
void RUN_RATE_LIMITS(TABLE& table, const CONTEXT& context);
// 7: what idle objects cost at scale: cores, context switches, threads and
// memory of N unconnected objects and N connected pairs, beside plain
// sockets waiting in epoll.
void RUN_IDLE(TABLE& table, const CONTEXT& context);
// 8: TLS: unpaced bulk receive and round trips against plain blocking
// OpenSSL sessions, paced bulk receive against the paced ceiling.
void RUN_TLS(TABLE& table, const CONTEXT& context);
// 9: paced against unpaced objects beside plain sockets: bulk receive, small
// messages, round trips, N pairs x 1 MiB, a stalled reader, idle pairs.
void RUN_MODES(TABLE& table, const CONTEXT& context);
// W: callers waiting on idle pairs, wake-up latency, connection churn.
void RUN_WAITING_CALLERS(TABLE& table, const CONTEXT& context);
// C: SET_HOLD and CLOSE_NOW with 64 MiB queued to a stalled peer, beside a
// plain close with linger 0.
void RUN_CLOSING(TABLE& table, const CONTEXT& context);
// Cores used by `pairs` idle plain pairs with one thread waiting in epoll
// (WSAPoll on Windows) for all: group 7's baseline, for group W too.
double PLAIN_EPOLL_IDLE_CORES(int pairs);
// E: objects on an engine beside plain sockets, asio and libuv: 10,000 idle
// pairs, churn, 1,024 busy pairs, bulk and round trips on one connection.
void RUN_ENGINE(TABLE& table, const CONTEXT& context);
// E, over TLS (bench/tls.cpp): unpaced bulk receive on one engine object
// beside an object with workers, where TLS is built.
void RUN_ENGINE_TLS(TABLE& table);
// The work of a child the bench started (tesknet_bench --child ARGUMENTS);
// its exit status.
int RUN_CHILD(const std::vector<std::string>& arguments);

// Mean length in milliseconds of `cycles` worker cycles' sleeps: 1 ms ticks
// on a thread that uses precise sleeps, as the workers sleep.
double MEASURE_CYCLE_MS(int cycles);
// Seconds on the library's monotonic clock.
double NOW();
// Keeps the calling thread busy for 20 ms, so that a short timed run that
// follows starts on a core that is awake and at full speed.
void WARM_UP();
// One line on standard error, so that a long run shows where it is.
void PROGRESS(const std::string& line);

}  // namespace BENCH
