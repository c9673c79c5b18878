// GET_LINE off a backlog of 1, 16 and 64 MiB of 32-byte lines that arrived
// while nobody read: the lines per second stay flat when a line costs what
// it reads, not what is buffered behind it. The three backlogs of a round
// accumulate at once, each on its own connection; then they are read in
// turn, so that each reader has the machine to itself. Median of three
// rounds.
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

constexpr std::int64_t SIZES_MIB[] = {1, 16, 64};
constexpr int ROUNDS = 3;
constexpr int LINES = 20000;
constexpr std::size_t LINE_BYTES = 32;
// A backlog that takes more than twice its time at the nominal pace (8192 B
// per ms) counts as failed.
constexpr double NOMINAL_RATE = 8192.0 * 1000.0;

std::string LINE(std::int64_t k) {
    std::string line = std::to_string(k);
    line.resize(LINE_BYTES - 2, '.');
    return line;
}

std::string LINES_OF(std::int64_t size) {
    std::string stream;
    stream.reserve(static_cast<std::size_t>(size));
    for (std::int64_t k = 0; static_cast<std::int64_t>(stream.size()) < size; ++k) {
        stream += LINE(k) + "\r\n";
    }
    return stream;
}

// Waits for the whole of `size` bytes to be buffered; false when it took too
// long.
bool WAIT_FOR_BACKLOG(OBJECT_WITH_PEER& pair, std::int64_t size) {
    const double deadline = NOW() + 2.0 * static_cast<double>(size) / NOMINAL_RATE + 5.0;
    while (pair.object.AVAILABLE() < size) {
        if (NOW() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Lines per second over LINES lines, or NaN when one came back wrong.
double READ_LINES(OBJECT_WITH_PEER& pair) {
    WARM_UP();
    const double start = NOW();
    for (int k = 0; k < LINES; ++k) {
        if (pair.object.GET_LINE() != LINE(k)) return NAN;
    }
    return LINES / (NOW() - start);
}

}  // namespace

void ADD_LINE_BACKLOG_ROWS(TABLE& table) {
    PROGRESS("GET_LINE off a 1, 16 and 64 MiB backlog, three rounds (about 30 s)");
    constexpr std::size_t sizes = std::size(SIZES_MIB);
    std::vector<std::string> streams;
    for (const std::int64_t mib : SIZES_MIB) streams.push_back(LINES_OF(mib * MIB));
    std::vector<std::vector<double>> rates(sizes);
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<OBJECT_WITH_PEER> pairs(sizes);
        std::vector<std::thread> senders;
        for (std::size_t i = 0; i < sizes; ++i) {
            if (!pairs[i].connected()) continue;
            senders.emplace_back(
                [&, i] { SEND_ALL(pairs[i].peer, streams[i].data(), streams[i].size()); });
        }
        std::vector<bool> ready(sizes);
        for (std::size_t i = 0; i < sizes; ++i) {
            ready[i] = pairs[i].connected() &&
                       WAIT_FOR_BACKLOG(pairs[i], static_cast<std::int64_t>(streams[i].size()));
        }
        for (std::size_t i = 0; i < sizes; ++i)
            rates[i].push_back(ready[i] ? READ_LINES(pairs[i]) : NAN);
        for (OBJECT_WITH_PEER& pair : pairs) pair.STOP();
        for (std::thread& sender : senders) sender.join();
    }
    std::vector<double> median;
    std::vector<double> per_line_us;  // what FLAT judges: a cost that must not grow
    for (const std::vector<double>& r : rates) {
        median.push_back(MEDIAN(r));
        per_line_us.push_back(1e6 / median.back());
    }
    const std::string name = "GET_LINE off a backlog, lines per second at 1/16/64 MiB";
    const double spread = table.FLAT(name, per_line_us, 0.2);
    table.ADD({"4",
               "GET_LINE of " + std::to_string(LINES) +
                   " 32-byte lines off a 1 / 16 / 64 MiB backlog, lines per second",
               SERIES({median[0] / 1e6, median[1] / 1e6, median[2] / 1e6}, 2) + " million/s",
               "1 MiB: " + SERIES({median[0] / 1e6}, 2) + " million/s",
               "max/min " + SERIES({spread}, 2)});
}

}  // namespace BENCH
