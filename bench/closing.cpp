// Group C, closing and holding with a stalled peer: an object has 64 MiB
// queued towards a plain peer that reads nothing, and the connection takes
// no more; how long SET_HOLD(-1) takes to park the sender, and how long
// CLOSE_NOW takes to drop the queue and reset the connection, paced and
// unpaced, beside a plain socket with a full send buffer closed with linger 0.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench/connections.h"
#include "bench/median.h"
#include "bench/sections.h"

namespace BENCH {
namespace {

constexpr std::int64_t QUEUED_BYTES = 64 * MIB;
constexpr std::int32_t PIECE = 64 * 1024;
constexpr int ROUNDS = 5;

struct STALLED_TIMES {
    std::vector<double> hold;   // seconds SET_HOLD(-1) took
    std::vector<double> close;  // seconds CLOSE_NOW took
};

// Waits until the object's send queue has stopped shrinking for 100 ms (the
// system holds all it will take), at most 10 s; false when it never did.
bool QUEUE_SETTLED(TESK::SOCKET& object) {
    const double give_up = NOW() + 10.0;
    std::int32_t last = object.SEND_QUEUED();
    double still_since = NOW();
    while (NOW() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::int32_t now = object.SEND_QUEUED();
        if (now != last) {
            last = now;
            still_since = NOW();
        } else if (NOW() - still_since >= 0.1) {
            return last > 0;
        }
    }
    return false;
}

// One round per element: a fresh object with QUEUED_BYTES queued to a peer
// that never reads; empty when a round could not be set up.
STALLED_TIMES OBJECT_STALLED(std::int32_t paced) {
    STALLED_TIMES times;
    const std::vector<std::uint8_t> piece(PIECE, 'q');
    for (int round = 0; round < ROUNDS; ++round) {
        OBJECT_WITH_PEER pair;
        if (!pair.connected()) return {};
        pair.object.SET_PACED(paced);
        for (std::int64_t queued = 0; queued < QUEUED_BYTES; queued += PIECE) {
            if (pair.object.PUT_RAW(piece.data(), PIECE) == 0) return {};
        }
        if (!QUEUE_SETTLED(pair.object)) return {};
        double start = NOW();
        pair.object.SET_HOLD(-1);
        times.hold.push_back(NOW() - start);
        start = NOW();
        pair.object.CLOSE_NOW();
        times.close.push_back(NOW() - start);
    }
    return times;
}

// Seconds a plain close with linger 0 took, one round per element.
std::vector<double> PLAIN_RESET_CLOSE() {
    std::vector<double> times;
    for (int round = 0; round < ROUNDS; ++round) {
        PLAIN_PAIR pair;
        if (pair.b < 0 || FILL_SEND_BUFFER(pair.a, PIECE) <= 0) return {};
        const double start = NOW();
        CLOSE_WITH_RESET(pair.a);
        times.push_back(NOW() - start);
    }
    return times;
}

std::string MEDIAN_AND_MOST_MS(const std::vector<double>& seconds) {
    if (seconds.empty()) return "failed";
    return FORMAT("%.3f ms (most %.3f ms)", MEDIAN(seconds) * 1e3,
                  *std::max_element(seconds.begin(), seconds.end()) * 1e3);
}

}  // namespace

void RUN_CLOSING(TABLE& table, const CONTEXT&) {
    PROGRESS("closing at once and holding with a stalled peer (a few seconds)");
    const std::vector<double> plain = PLAIN_RESET_CLOSE();
    const std::string plain_text =
        "a plain socket with a full send buffer, close with linger 0: " + MEDIAN_AND_MOST_MS(plain);
    double most_close = 0;
    for (const std::int32_t paced : {-1, 0}) {
        const char* mode = paced != 0 ? "paced" : "unpaced";
        const STALLED_TIMES times = OBJECT_STALLED(paced);
        const std::string rounds = FORMAT(", median of %d rounds", ROUNDS);
        table.ADD(
            {"C",
             FORMAT("CLOSE_NOW with 64 MiB queued to a peer that reads nothing, %s", mode) + rounds,
             MEDIAN_AND_MOST_MS(times.close), plain_text,
             times.close.empty() || plain.empty() ? "n/a"
                                                  : RATIO(MEDIAN(times.close) / MEDIAN(plain))});
        table.ADD(
            {"C",
             FORMAT("SET_HOLD(-1) with 64 MiB queued to a peer that reads nothing, %s", mode) +
                 rounds,
             MEDIAN_AND_MOST_MS(times.hold), "the send worker looks at least every 10 ms",
             "n/a (informative)"});
        most_close =
            times.close.empty()
                ? NAN
                : std::max(most_close, *std::max_element(times.close.begin(), times.close.end()));
    }
    table.BELOW("CLOSE_NOW with 64 MiB queued to a stalled peer, slowest round, either mode",
                most_close * 1e3, 50.0, "ms");
}

}  // namespace BENCH
