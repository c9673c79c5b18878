// Round trip of a 64-byte message: one side PUTs it and waits in the typed
// GET for the echo, the other side GETs it and PUTs it back. The baseline is
// the same exchange between two plain blocking sockets.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "bench/connections.h"
#include "bench/sections.h"

namespace BENCH {
namespace {

// Times each exchange on the calling thread while a second thread echoes, first over two objects,
// then over two plain sockets. Both sides count the same number of trips, so a complete run ends
// by itself; a broken one is ended by closing or shutting down the client side before the join.
// The timings become a median and a 99th percentile, and a connection that failed leaves NaN in
// its figures.
constexpr std::int32_t MESSAGE = 64;
constexpr int OBJECT_TRIPS = 1000;
constexpr int PLAIN_TRIPS = 20000;
constexpr int WARM_UP = 20;

struct PERCENTILES {
    double median = NAN;
    double p99 = NAN;
};

// Takes a copy because it sorts. The index is `q` times the count, cut down: 1000 trips give 500
// and 990, 20000 give 10000 and 19800. The cap keeps it inside the vector.
PERCENTILES OF(std::vector<double> seconds) {
    if (seconds.empty()) return {};
    std::sort(seconds.begin(), seconds.end());
    const auto at = [&](double q) {
        return seconds[std::min(seconds.size() - 1, static_cast<std::size_t>(q * seconds.size()))];
    };
    return {at(0.5), at(0.99)};
}

// The echo overwrites the message that was sent, so the same buffer serves each trip. Anything but
// a full 64 bytes back counts as a failure.
bool OBJECT_EXCHANGE(TESK::SOCKET& from, std::uint8_t* message) {
    std::int32_t elems = MESSAGE;
    from.PUT(message, elems, 0);
    return from.GET(message, elems, 0, 0) == MESSAGE;
}

PERCENTILES OBJECT_ROUND_TRIPS() {
    OBJECT_PAIR pair;
    if (!pair.connected) return {};
    std::thread echo([&] {
        std::uint8_t message[MESSAGE];
        for (int i = 0; i < WARM_UP + OBJECT_TRIPS; ++i) {
            std::int32_t elems = MESSAGE;
            if (pair.server.GET(message, elems, 0, 0) != MESSAGE) return;
            pair.server.PUT(message, elems, 0);
        }
    });
    std::uint8_t message[MESSAGE] = {};
    std::vector<double> seconds;
    for (int i = 0; i < WARM_UP + OBJECT_TRIPS; ++i) {
        const double start = NOW();
        if (!OBJECT_EXCHANGE(pair.client, message)) break;
        // The first 20 trips run like the rest but aren't recorded, so start-up costs stay out of
        // the percentiles.
        if (i >= WARM_UP) seconds.push_back(NOW() - start);
    }
    pair.client.CLOSE();  // ends the echo's wait after a run that broke off
    echo.join();
    return OF(seconds);
}

PERCENTILES PLAIN_ROUND_TRIPS() {
    PLAIN_PAIR pair;
    // Checking `b` is enough, as it is set only after `a` connected.
    if (pair.b < 0) return {};
    std::thread echo([&] {
        char message[MESSAGE];
        for (int i = 0; i < WARM_UP + PLAIN_TRIPS; ++i) {
            if (!RECEIVE_EXACTLY(pair.b, message, MESSAGE) || !SEND_ALL(pair.b, message, MESSAGE)) {
                return;
            }
        }
    });
    char message[MESSAGE] = {};
    std::vector<double> seconds;
    for (int i = 0; i < WARM_UP + PLAIN_TRIPS; ++i) {
        const double start = NOW();
        if (!SEND_ALL(pair.a, message, MESSAGE) || !RECEIVE_EXACTLY(pair.a, message, MESSAGE)) {
            break;
        }
        if (i >= WARM_UP) seconds.push_back(NOW() - start);
    }
    // Makes an echo still waiting in its receive read the end of the stream. The join must come
    // before `pair` is destroyed, since the echo uses its descriptor.
    SHUTDOWN_BOTH(pair.a);
    echo.join();
    return OF(seconds);
}

}  // namespace

void RUN_ROUND_TRIP(TABLE& table, const CONTEXT& context) {
    PROGRESS("round trips (about 4 s)");
    const PERCENTILES object = OBJECT_ROUND_TRIPS();
    const PERCENTILES plain = PLAIN_ROUND_TRIPS();
    // Takes both times in seconds. At a `cycle_ms` of 0.5, a 2 ms trip shows as 4.00 cycles. The
    // ratio is object over plain, so above 1 the objects are slower.
    const auto row = [&](const char* which, double tesknet, double baseline) {
        table.ADD(
            {"3", FORMAT("round trip of 64 B between two objects, %s of %d", which, OBJECT_TRIPS),
             FORMAT("%.3f ms (%.2f cycles)", tesknet * 1e3, tesknet * 1e3 / context.cycle_ms),
             FORMAT("two plain sockets, %s of %d: %.1f µs", which, PLAIN_TRIPS, baseline * 1e6),
             RATIO(tesknet / baseline)});
    };
    row("median", object.median, plain.median);
    row("99th percentile", object.p99, plain.p99);
}

}  // namespace BENCH
