// A side that falls behind, at 64, 128 and 256 MiB:
// - receive backlog: a plain peer sends the size as fast as it can while
//   nobody reads, so that it accumulates in the receive buffer; then the
//   reader takes it in 64 KiB typed GETs, once with the peer idle and once
//   with the peer sending again from the moment the read begins, so that the
//   receive worker keeps appending while the reader catches up. While the
//   backlog builds up, the longest 1-byte peek shows how long a get can be
//   kept waiting by the buffer's growth. Every size, variant and one of three
//   rounds has its own connection, all accumulating at once; once all are
//   full the reads take turns, so that each has the machine to itself, and
//   the figures are the median of the three rounds;
// - send queue: the caller PUTs the size in 64 KiB pieces while the plain
//   reader is stalled, then the reader reads as fast as it can; one run at a
//   time, median of seven rounds.
// Each figure is a time per MiB, which stays flat when nothing is quadratic.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <latch>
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
constexpr int QUEUE_ROUNDS = 7;
// A backlog that takes more than twice its time at the nominal pace (8192 B
// per ms) counts as failed, so that a slow library cannot stall the bench.
constexpr double NOMINAL_RATE = 8192.0 * 1000.0;
constexpr double FILL_SLACK = 2.0;

struct BACKLOG {
    double fill_ms_per_mib = NAN;
    double read_ms_per_mib = NAN;
    double longest_get_ms = NAN;  // the longest 1-byte peek while it accumulated
};

struct QUEUE {
    double put_ms_per_mib = NAN;
    double drain_ms_per_mib = NAN;
};

// All backlogs accumulate at once; the reads wait until every one is full
// and then take turns, so that each read has the machine to itself.
struct READS {
    explicit READS(std::ptrdiff_t runs) : all_filled(runs) {}
    std::latch all_filled;
    std::mutex turn;
};

BACKLOG RECEIVE_BACKLOG(std::int64_t mib, bool peer_keeps_sending, READS& reads) {
    const std::int64_t size = mib * MIB;
    auto pair = std::make_unique<OBJECT_WITH_PEER>();
    if (!pair->connected()) {
        reads.all_filled.count_down();
        return {};
    }
    const int peer = pair->peer;
    std::atomic<bool> resume{false};
    std::atomic<bool> stop{false};
    // The peer sends exactly the backlog; one that keeps sending pauses until
    // its read begins, so every read starts from the same backlog.
    std::thread sender([&, peer] {
        if (SEND_FILLER(peer, size, PIECE) != size || !peer_keeps_sending) return;
        while (!resume.load() && !stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        SEND_FILLER_UNTIL(peer, stop, PIECE);
    });
    const double start = NOW();
    const double deadline = start + FILL_SLACK * static_cast<double>(size) / NOMINAL_RATE + 5.0;
    // The wait polls with a 1-byte peek, a get that should never have to
    // wait: its longest call shows how long the receive worker can hold the
    // buffer while it grows.
    double longest_get = 0.0;
    while (pair->object.AVAILABLE() < size && !pair->object.IS_CLOSED() && NOW() < deadline) {
        std::uint8_t byte = 0;
        const double before = NOW();
        pair->object.GET_RAW(&byte, 1, -1);
        longest_get = std::max(longest_get, NOW() - before);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double accumulated = NOW();
    const bool full = pair->object.AVAILABLE() >= size;  // else too slow to wait for
    reads.all_filled.arrive_and_wait();

    std::vector<std::uint8_t> piece(PIECE);
    std::int64_t got = 0;
    double read_seconds = NAN;
    {
        // The turn lasts until the buffer is freed, so that the next read
        // does not share the machine with giving back this one's memory.
        std::lock_guard turn(reads.turn);
        WARM_UP();
        resume.store(true);
        const double begin = NOW();
        if (full) got = GET_IN_PIECES(pair->object, size, piece, 0);
        read_seconds = NOW() - begin;
        stop.store(true);
        pair->STOP();  // wakes a sender blocked on a full connection
        sender.join();
        pair.reset();
    }
    if (!full || got != size) return {};
    return {(accumulated - start) * 1e3 / mib, read_seconds * 1e3 / mib, longest_get * 1e3};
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
    WARM_UP();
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
    double longest = 0.0;  // the worst of all rounds, not their median
    for (const BACKLOG& round : rounds) {
        fill.push_back(round.fill_ms_per_mib);
        read.push_back(round.read_ms_per_mib);
        longest = std::isnan(round.longest_get_ms) ? NAN : std::max(longest, round.longest_get_ms);
    }
    return {MEDIAN(fill), MEDIAN(read), longest};
}

// The rounds go through the sizes in turn, so that the machine's drift
// during the runs falls on every size alike.
std::vector<QUEUE> MEDIAN_SEND_QUEUES() {
    const std::size_t count = std::size(SIZES_MIB);
    std::vector<std::vector<double>> put(count);
    std::vector<std::vector<double>> drain(count);
    for (int round = 0; round < QUEUE_ROUNDS; ++round) {
        for (std::size_t i = 0; i < count; ++i) {
            const QUEUE run = SEND_QUEUE(SIZES_MIB[i]);
            put[i].push_back(run.put_ms_per_mib);
            drain[i].push_back(run.drain_ms_per_mib);
        }
    }
    std::vector<QUEUE> medians;
    for (std::size_t i = 0; i < count; ++i) medians.push_back({MEDIAN(put[i]), MEDIAN(drain[i])});
    return medians;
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
               "64 MiB: " + SERIES({per_mib[0]}, decimals) + " ms",
               "max/min " + SERIES({spread}, 2)});
}

}  // namespace

void RUN_FALLING_BEHIND(TABLE& table, const CONTEXT&) {
    PROGRESS("a side that falls behind: send queues, then 18 backlogs at once (about 50 s)");
    const std::size_t count = std::size(SIZES_MIB);
    // The send queues go first: after the backlogs the system is busy taking
    // back gigabytes of freed memory, which slows the first queue's page
    // faults.
    const std::vector<QUEUE> queue = MEDIAN_SEND_QUEUES();

    std::vector<std::vector<BACKLOG>> idle_rounds(count, std::vector<BACKLOG>(ROUNDS));
    std::vector<std::vector<BACKLOG>> sending_rounds(count, std::vector<BACKLOG>(ROUNDS));
    READS reads(static_cast<std::ptrdiff_t>(2 * count * ROUNDS));
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < count; ++i) {
        for (int round = 0; round < ROUNDS; ++round) {
            runs.emplace_back([&, i, round] {
                idle_rounds[i][round] = RECEIVE_BACKLOG(SIZES_MIB[i], false, reads);
            });
            runs.emplace_back([&, i, round] {
                sending_rounds[i][round] = RECEIVE_BACKLOG(SIZES_MIB[i], true, reads);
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
    std::vector<double> longest = PICK(idle_peer, &BACKLOG::longest_get_ms);
    for (std::size_t i = 0; i < count; ++i) {
        longest[i] = std::max(longest[i], sending_peer[i].longest_get_ms);
    }
    table.ADD({"5",
               "the longest a 1-byte peeking GET_RAW waited while the backlog grew to 64 / 128 / "
               "256 MiB (worst of all rounds)",
               SERIES(longest, 2) + " ms", "a get that never waits: 0 ms", "n/a (informative)"});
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
