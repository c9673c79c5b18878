// A side that falls behind, at 64, 128 and 256 MiB:
// - receive backlog: a plain peer sends as fast as it can while nobody reads,
//   until the size has accumulated in the receive buffer; then the reader
//   takes it in 64 KiB typed GETs, once with the peer idle (it sent exactly
//   the size) and once with the peer still sending, so that the receive
//   worker keeps appending while the reader catches up. Every size, variant
//   and one of three rounds has its own connection, all accumulating at once;
//   the reads take turns, so that no two compete for the memory bus, and the
//   figures are the median of the three rounds;
// - send queue: the caller PUTs the size in 64 KiB pieces while the plain
//   reader is stalled, then the reader reads as fast as it can; one size at a
//   time, median of five runs.
// Each figure is a time per MiB, which stays flat when nothing is quadratic.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/connections.h"
#include "bench/median.h"
#include "bench/sections.h"

namespace BENCH {
namespace {

constexpr std::int64_t SIZES_MIB[] = {64, 128, 256};
constexpr std::int32_t PIECE = 64 * 1024;
constexpr int ROUNDS = 3;
constexpr int QUEUE_ROUNDS = 5;
// A backlog that takes more than twice its time at the nominal pace (8192 B
// per ms) counts as failed, so that a slow library cannot stall the bench.
constexpr double NOMINAL_RATE = 8192.0 * 1000.0;
constexpr double FILL_SLACK = 2.0;

struct BACKLOG {
    double fill_ms_per_mib = NAN;
    double read_ms_per_mib = NAN;
};

struct QUEUE {
    double put_ms_per_mib = NAN;
    double drain_ms_per_mib = NAN;
};

BACKLOG RECEIVE_BACKLOG(std::int64_t mib, bool peer_keeps_sending, std::mutex& read_turn) {
    const std::int64_t size = mib * MIB;
    auto pair = std::make_unique<OBJECT_WITH_PEER>();
    if (!pair->connected()) return {};
    const int peer = pair->peer;
    std::atomic<bool> stop{false};
    std::thread sender([&, peer] {
        if (peer_keeps_sending) {
            SEND_FILLER_UNTIL(peer, stop, PIECE);
        } else {
            SEND_FILLER(peer, size, PIECE);
        }
    });
    const double start = NOW();
    const double deadline = start + FILL_SLACK * static_cast<double>(size) / NOMINAL_RATE + 5.0;
    while (pair->object.AVAILABLE() < size && !pair->object.IS_CLOSED() && NOW() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double accumulated = NOW();
    if (pair->object.AVAILABLE() < size) {  // too slow to be worth waiting for
        stop.store(true);
        pair->STOP();
        sender.join();
        return {};
    }
    std::vector<std::uint8_t> piece(PIECE);
    // The turn lasts until the buffer is freed, so that the next read does
    // not share the machine with giving back this one's memory.
    std::lock_guard turn(read_turn);
    const double filled = NOW();
    std::int64_t got = 0;
    while (got < size) {
        std::int32_t elems = PIECE;
        pair->object.GET(piece.data(), elems, 0, 0);
        got += elems;
        if (elems == 0) break;
    }
    const double read = NOW();
    stop.store(true);
    pair->STOP();  // wakes a sender blocked on a full connection
    sender.join();
    pair.reset();
    if (got != size) return {};
    return {(accumulated - start) * 1e3 / mib, (read - filled) * 1e3 / mib};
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

BACKLOG MEDIAN_OF(const std::vector<BACKLOG>& rounds) {
    std::vector<double> fill;
    std::vector<double> read;
    for (const BACKLOG& round : rounds) {
        fill.push_back(round.fill_ms_per_mib);
        read.push_back(round.read_ms_per_mib);
    }
    return {MEDIAN(fill), MEDIAN(read)};
}

QUEUE MEDIAN_SEND_QUEUE(std::int64_t mib) {
    std::vector<double> put;
    std::vector<double> drain;
    for (int round = 0; round < QUEUE_ROUNDS; ++round) {
        const QUEUE run = SEND_QUEUE(mib);
        put.push_back(run.put_ms_per_mib);
        drain.push_back(run.drain_ms_per_mib);
    }
    return {MEDIAN(put), MEDIAN(drain)};
}

std::vector<double> PICK(const std::vector<BACKLOG>& results, double BACKLOG::*figure) {
    std::vector<double> values;
    for (const BACKLOG& result : results) values.push_back(result.*figure);
    return values;
}

std::vector<double> PICK(const std::vector<QUEUE>& results, double QUEUE::*figure) {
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
    // The send queues go first: after the backlogs the system is busy taking
    // back gigabytes of freed memory, which slows the first queue's page
    // faults.
    std::vector<QUEUE> queue;
    for (const std::int64_t mib : SIZES_MIB) queue.push_back(MEDIAN_SEND_QUEUE(mib));

    std::vector<std::vector<BACKLOG>> idle_rounds(count, std::vector<BACKLOG>(ROUNDS));
    std::vector<std::vector<BACKLOG>> sending_rounds(count, std::vector<BACKLOG>(ROUNDS));
    std::mutex read_turn;
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < count; ++i) {
        for (int round = 0; round < ROUNDS; ++round) {
            runs.emplace_back([&, i, round] {
                idle_rounds[i][round] = RECEIVE_BACKLOG(SIZES_MIB[i], false, read_turn);
            });
            runs.emplace_back([&, i, round] {
                sending_rounds[i][round] = RECEIVE_BACKLOG(SIZES_MIB[i], true, read_turn);
            });
        }
    }
    for (std::thread& run : runs) run.join();
    std::vector<BACKLOG> idle_peer;
    std::vector<BACKLOG> sending_peer;
    for (std::size_t i = 0; i < count; ++i) {
        idle_peer.push_back(MEDIAN_OF(idle_rounds[i]));
        sending_peer.push_back(MEDIAN_OF(sending_rounds[i]));
    }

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
