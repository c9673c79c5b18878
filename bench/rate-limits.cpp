// Send and receive limits at 64, 256 and 1024 KiB/s, all six at once on
// separate connections, for 5 s each. The receive side GETs (one attempt, up
// to 64 KiB) once per millisecond from a buffer the peer keeps full; the send
// side PUT_RAWs up to 64 KiB once per millisecond and a plain peer counts
// what arrives. The sustained rate is what passed from 1 s to 5 s, after the
// first second's burst; SEND_RATE / RECV_RATE are read at the end. The bytes
// per 10 ms at 256 KiB/s are written out for the picture.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <thread>
#include <vector>

#include "bench/connections.h"
#include "bench/sections.h"

namespace BENCH {
namespace {

constexpr double LIMITS_KIB[] = {64, 256, 1024};
constexpr double PICTURED_KIB = 256;
constexpr double RUN_SECONDS = 5.0;
constexpr double BIN_SECONDS = 0.01;
constexpr int BINS = 500;
constexpr std::int32_t PIECE = 64 * 1024;

struct LIMITED {
    double sustained = NAN;    // bytes per second from 1 s to 5 s
    double first_second = 0;   // bytes in the first second
    double reported = NAN;     // SEND_RATE / RECV_RATE at the end
    std::vector<double> bins;  // bytes per BIN_SECONDS
};

// Counts `bytes` that passed at `seconds` since the start.
void COUNT(LIMITED& result, double seconds, std::int64_t bytes) {
    const int bin = static_cast<int>(seconds / BIN_SECONDS);
    if (bin < 0 || bin >= BINS) return;
    result.bins[bin] += static_cast<double>(bytes);
    if (seconds < 1.0) result.first_second += static_cast<double>(bytes);
}

void FINISH(LIMITED& result) {
    double after_first = 0.0;
    for (int bin = static_cast<int>(std::lround(1.0 / BIN_SECONDS)); bin < BINS; ++bin) {
        after_first += result.bins[bin];
    }
    result.sustained = after_first / (RUN_SECONDS - 1.0);
}

LIMITED RECEIVE_LIMITED(double kib) {
    LIMITED result;
    result.bins.assign(BINS, 0.0);
    OBJECT_WITH_PEER pair;
    if (!pair.connected()) return result;
    pair.object.SET_RECV_LIMIT(kib);
    const auto limit = static_cast<std::int64_t>(kib * 1024);
    std::thread sender([&] { SEND_FILLER(pair.peer, 8 * limit + MIB, PIECE); });
    // A second's worth and more is buffered before the clock starts, so the
    // limit, not the arrival, sets the pace from the first call on.
    while (pair.object.AVAILABLE() < 2 * limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::uint8_t> piece(PIECE);
    const double start = NOW();
    for (double now = start; now - start < RUN_SECONDS; now = NOW()) {
        std::int32_t elems = PIECE;
        pair.object.GET(piece.data(), elems, -1, 0);
        COUNT(result, NOW() - start, elems);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    result.reported = pair.object.RECV_RATE();
    pair.STOP();
    sender.join();
    FINISH(result);
    return result;
}

LIMITED SEND_LIMITED(double kib) {
    LIMITED result;
    result.bins.assign(BINS, 0.0);
    OBJECT_WITH_PEER pair;
    if (!pair.connected()) return result;
    pair.object.SET_SEND_LIMIT(kib);
    const double start = NOW();
    std::thread reader([&] {
        std::vector<char> piece(PIECE);
        for (;;) {
            const std::int64_t got = RECEIVE_SOME(pair.peer, piece.data(), piece.size());
            if (got <= 0) return;
            COUNT(result, NOW() - start, got);
        }
    });
    const std::vector<std::uint8_t> piece(PIECE, 's');
    while (NOW() - start < RUN_SECONDS) {
        pair.object.PUT_RAW(piece.data(), PIECE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    result.reported = pair.object.SEND_RATE();
    pair.object.CLOSE();
    reader.join();
    FINISH(result);
    return result;
}

void WRITE_SERIES(const std::string& path, const LIMITED& received, const LIMITED& sent) {
    std::ofstream out(path);
    out << FORMAT("# limit %.0f KiB/s; bytes per %.0f ms, by the start of the bin\n", PICTURED_KIB,
                  BIN_SECONDS * 1e3)
        << "# seconds\treceive_limited_bytes\tsend_limited_bytes\n";
    for (int bin = 0; bin < BINS; ++bin) {
        out << FORMAT("%.2f\t%.0f\t%.0f\n", bin * BIN_SECONDS, received.bins[bin], sent.bins[bin]);
    }
}

void ADD_ROW(TABLE& table, const char* side, const char* getter, double kib,
             const LIMITED& result) {
    const double limit = kib * 1024;
    table.ADD({"6",
               FORMAT("%s limit %.0f KiB/s over 5 s: sustained after 1 s; %s at the end", side, kib,
                      getter),
               FORMAT("%.1f KiB/s; %s %.1f KiB/s (first second: %.0f KiB)", result.sustained / 1024,
                      getter, result.reported / 1024, result.first_second / 1024),
               FORMAT("limit: %.0f KiB/s", kib),
               RATIO(result.sustained / limit) + "; " + RATIO(result.reported / limit)});
}

}  // namespace

void RUN_RATE_LIMITS(TABLE& table, const CONTEXT& context) {
    PROGRESS("send and receive limits, six at once (about 6 s)");
    const std::size_t count = std::size(LIMITS_KIB);
    std::vector<LIMITED> received(count);
    std::vector<LIMITED> sent(count);
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < count; ++i) {
        runs.emplace_back([&, i] { received[i] = RECEIVE_LIMITED(LIMITS_KIB[i]); });
        runs.emplace_back([&, i] { sent[i] = SEND_LIMITED(LIMITS_KIB[i]); });
    }
    for (std::thread& run : runs) run.join();
    for (std::size_t i = 0; i < count; ++i) {
        ADD_ROW(table, "receive", "RECV_RATE", LIMITS_KIB[i], received[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
        ADD_ROW(table, "send", "SEND_RATE", LIMITS_KIB[i], sent[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (LIMITS_KIB[i] == PICTURED_KIB && !context.series_path.empty()) {
            WRITE_SERIES(context.series_path, received[i], sent[i]);
        }
    }
}

}  // namespace BENCH
