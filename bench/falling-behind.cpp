// A side that falls behind, at 64, 128 and 256 MiB, all sizes at once on
// separate connections:
// - receive backlog: a plain peer sends as fast as it can while nobody reads,
//   until the size has accumulated in the receive buffer; then the reader
//   takes it in 64 KiB typed GETs, once with the peer idle (it sent exactly
//   the size) and once with the peer still sending, so that the receive
//   worker keeps appending while the reader catches up;
// - send queue: the caller PUTs the size in 64 KiB pieces while the plain
//   reader is stalled, then the reader reads as fast as it can.
// Each figure is a time per MiB, which stays flat when nothing is quadratic.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "bench/connections.h"
#include "bench/sections.h"

namespace BENCH {
namespace {

constexpr std::int64_t SIZES_MIB[] = {64, 128, 256};
constexpr std::int32_t PIECE = 64 * 1024;

struct BACKLOG {
    double fill_ms_per_mib = NAN;
    double read_ms_per_mib = NAN;
};

struct QUEUE {
    double put_ms_per_mib = NAN;
    double drain_ms_per_mib = NAN;
};

BACKLOG RECEIVE_BACKLOG(std::int64_t mib, bool peer_keeps_sending) {
    const std::int64_t size = mib * MIB;
    OBJECT_WITH_PEER pair;
    if (!pair.connected()) return {};
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        if (peer_keeps_sending) {
            SEND_FILLER_UNTIL(pair.peer, stop, PIECE);
        } else {
            SEND_FILLER(pair.peer, size, PIECE);
        }
    });
    const double start = NOW();
    while (pair.object.AVAILABLE() < size && !pair.object.IS_CLOSED()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double filled = NOW();
    std::vector<std::uint8_t> piece(PIECE);
    std::int64_t got = 0;
    while (got < size) {
        std::int32_t elems = PIECE;
        pair.object.GET(piece.data(), elems, 0, 0);
        got += elems;
        if (elems == 0) break;
    }
    const double read = NOW();
    stop.store(true);
    pair.object.CLOSE();  // wakes a sender blocked on a full connection
    sender.join();
    if (got != size) return {};
    return {(filled - start) * 1e3 / mib, (read - filled) * 1e3 / mib};
}

QUEUE SEND_QUEUE(std::int64_t mib) {
    const std::int64_t size = mib * MIB;
    OBJECT_WITH_PEER pair;
    if (!pair.connected()) return {};
    std::atomic<bool> go{false};
    std::int64_t got = 0;
    double finished = 0.0;
    std::thread reader([&] {
        while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        got = RECEIVE_COUNT(pair.peer, size, PIECE);
        finished = NOW();
    });
    const std::vector<std::uint8_t> piece(PIECE, 'q');
    const double start = NOW();
    for (std::int64_t queued = 0; queued < size; queued += PIECE) {
        pair.object.PUT(piece.data(), PIECE, 0);
    }
    const double queued = NOW();
    go.store(true);
    reader.join();
    if (got != size) return {};
    return {(queued - start) * 1e3 / mib, (finished - queued) * 1e3 / mib};
}

std::vector<double> PICK(const std::vector<BACKLOG>& results, double BACKLOG::* figure) {
    std::vector<double> values;
    for (const BACKLOG& result : results) values.push_back(result.*figure);
    return values;
}

std::vector<double> PICK(const std::vector<QUEUE>& results, double QUEUE::* figure) {
    std::vector<double> values;
    for (const QUEUE& result : results) values.push_back(result.*figure);
    return values;
}

void ADD_FLAT_ROW(TABLE& table, const std::string& measure, const std::vector<double>& per_mib,
                  int decimals) {
    const double spread = table.FLAT(measure + " at 64/128/256 MiB", per_mib, 0.2);
    table.ADD({"5", measure + ", per MiB at 64 / 128 / 256 MiB", SERIES(per_mib, decimals) + " ms",
               FORMAT("64 MiB: %.*f ms", decimals, per_mib[0]), FORMAT("max/min %.2f", spread)});
}

}  // namespace

void RUN_FALLING_BEHIND(TABLE& table, const CONTEXT&) {
    PROGRESS("a side that falls behind, 64/128/256 MiB at once (about 40 s)");
    const std::size_t count = std::size(SIZES_MIB);
    std::vector<BACKLOG> idle_peer(count);
    std::vector<BACKLOG> sending_peer(count);
    std::vector<QUEUE> queue(count);
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < count; ++i) {
        runs.emplace_back([&, i] { idle_peer[i] = RECEIVE_BACKLOG(SIZES_MIB[i], false); });
        runs.emplace_back([&, i] { sending_peer[i] = RECEIVE_BACKLOG(SIZES_MIB[i], true); });
    }
    // The send queues run one after another, so that their bursts of copying
    // do not overlap each other.
    runs.emplace_back([&] {
        for (std::size_t i = 0; i < count; ++i) queue[i] = SEND_QUEUE(SIZES_MIB[i]);
    });
    for (std::thread& run : runs) run.join();

    ADD_FLAT_ROW(table, "receive backlog accumulating, nobody reading",
                 PICK(idle_peer, &BACKLOG::fill_ms_per_mib), 1);
    ADD_FLAT_ROW(table, "reading the backlog in 64 KiB GETs, peer idle",
                 PICK(idle_peer, &BACKLOG::read_ms_per_mib), 3);
    ADD_FLAT_ROW(table, "reading the backlog in 64 KiB GETs, peer still sending",
                 PICK(sending_peer, &BACKLOG::read_ms_per_mib), 3);
    ADD_FLAT_ROW(table, "PUT in 64 KiB pieces to a stalled reader, caller's time",
                 PICK(queue, &QUEUE::put_ms_per_mib), 3);
    ADD_FLAT_ROW(table, "send queue draining once the reader reads",
                 PICK(queue, &QUEUE::drain_ms_per_mib), 2);
}

}  // namespace BENCH
