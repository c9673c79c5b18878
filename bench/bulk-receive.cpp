// Bulk receive: a plain peer sends as fast as it can, and the reader takes the
// bytes through the typed GET (64 KiB pieces) or through GET_UNTIL with an
// empty delimiter (the whole stream until the peer closes). The baselines are
// a plain blocking recv loop and the nominal ceiling of one 8192-byte chunk
// per 1 ms cycle. The sleep of a worker cycle is timed while the typed GET
// runs, so that both see the same machine.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench/connections.h"
#include "bench/sections.h"

namespace BENCH {
namespace {

constexpr std::int64_t OBJECT_BYTES = 32 * MIB;
constexpr std::int64_t PLAIN_BYTES = 1024 * MIB;
constexpr std::int32_t PIECE = 64 * 1024;
constexpr std::size_t SEND_PIECE = 64 * 1024;
constexpr double NOMINAL_CEILING = 8192.0 * 1000.0;  // bytes per second
constexpr double MEGA = 1e6;

// Bytes per second through the typed GET; NaN when the stream fell short.
double TYPED_GET_RATE(double& cycle_ms) {
    OBJECT_WITH_PEER pair;
    if (!pair.connected()) return NAN;
    std::thread sender([&] { SEND_FILLER(pair.peer, OBJECT_BYTES, SEND_PIECE); });
    std::thread cycle([&] { cycle_ms = MEASURE_CYCLE_MS(1000); });
    std::vector<std::uint8_t> piece(PIECE);
    const double start = NOW();
    const std::int64_t got = GET_IN_PIECES(pair.object, OBJECT_BYTES, piece, 0);
    const double seconds = NOW() - start;
    pair.STOP();
    sender.join();
    cycle.join();
    return got == OBJECT_BYTES ? OBJECT_BYTES / seconds : NAN;
}

double GET_UNTIL_RATE() {
    OBJECT_WITH_PEER pair;
    if (!pair.connected()) return NAN;
    std::thread sender([&] {
        SEND_FILLER(pair.peer, OBJECT_BYTES, SEND_PIECE);
        SHUTDOWN_WRITE(pair.peer);
    });
    const double start = NOW();
    const std::string all = pair.object.GET_UNTIL("");
    const double seconds = NOW() - start;
    pair.STOP();
    sender.join();
    return static_cast<std::int64_t>(all.size()) == OBJECT_BYTES ? OBJECT_BYTES / seconds : NAN;
}

double PLAIN_RECEIVE_RATE() {
    PLAIN_PAIR pair;
    if (pair.b < 0) return NAN;
    std::thread sender([&] { SEND_FILLER(pair.a, PLAIN_BYTES, SEND_PIECE); });
    const double start = NOW();
    const std::int64_t got = RECEIVE_COUNT(pair.b, PLAIN_BYTES, PIECE);
    const double seconds = NOW() - start;
    SHUTDOWN_BOTH(pair.b);
    sender.join();
    return got == PLAIN_BYTES ? PLAIN_BYTES / seconds : NAN;
}

void ADD_RATE_ROWS(TABLE& table, const std::string& how, double rate, double plain) {
    table.ADD({"1", how + ", vs the nominal ceiling", FORMAT("%.2f MB/s", rate / MEGA),
               FORMAT("8192 B per 1 ms cycle: %.2f MB/s", NOMINAL_CEILING / MEGA),
               PERCENT(rate / NOMINAL_CEILING)});
    table.ADD({"1", how + ", vs plain sockets", FORMAT("%.2f MB/s", rate / MEGA),
               FORMAT("blocking recv loop: %.0f MB/s", plain / MEGA), RATIO(rate / plain)});
}

}  // namespace

void RUN_BULK_RECEIVE(TABLE& table, CONTEXT& context) {
    PROGRESS("bulk receive (about 10 s)");
    double cycle_ms = NAN;
    const double typed = TYPED_GET_RATE(cycle_ms);
    const double until = GET_UNTIL_RATE();
    const double plain = PLAIN_RECEIVE_RATE();
    context.cycle_ms = cycle_ms;

    ADD_RATE_ROWS(table, "bulk receive, typed GET in 64 KiB pieces, 32 MiB", typed, plain);
    ADD_RATE_ROWS(table, "bulk receive, GET_UNTIL(\"\") of 32 MiB", until, plain);
    table.ADD({"1",
               "worker cycle: 1000 1 ms ticks slept as the workers sleep, during the typed GET",
               FORMAT("%.4f ms", cycle_ms), "nominal: 1 ms", RATIO(cycle_ms)});
    const double receive_cycle_ms = 8192.0 / typed * 1000.0;
    table.ADD({"1", "receive cycle implied by the typed GET rate (8192 B / rate)",
               FORMAT("%.4f ms", receive_cycle_ms), FORMAT("measured sleep: %.4f ms", cycle_ms),
               RATIO(receive_cycle_ms / cycle_ms)});
    table.AT_LEAST("bulk receive, typed GET, of the nominal ceiling", typed / NOMINAL_CEILING,
                   0.95);
    table.AT_LEAST("bulk receive, GET_UNTIL, of the nominal ceiling", until / NOMINAL_CEILING,
                   0.95);
}

}  // namespace BENCH
