// GET_UNTIL at 1, 4 and 16 MiB, with an empty delimiter (the peer closes after
// the last byte) and with "\r\n\r\n" (the stream's last four bytes). The peer
// sends as fast as it can, so the wall time follows the receive worker; the
// reader's own CPU time shows what GET_UNTIL costs per MiB, which a search of
// the whole result on every pass would make grow with the size. The six
// readers run at once, each on its own connection and thread; the figures are
// the median of five such rounds.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench/connections.h"
#include "bench/median.h"
#include "bench/sections.h"
#include "bench/usage.h"

namespace BENCH {
namespace {

constexpr std::size_t SEND_PIECE = 64 * 1024;

struct COST {
    double wall_ms_per_mib = NAN;
    double cpu_ms_per_mib = NAN;
};

COST MEASURE(std::int64_t size, const std::string& delimiter) {
    OBJECT_WITH_PEER pair;
    if (!pair.connected()) return {};
    std::thread sender([&] {
        const auto filler = size - static_cast<std::int64_t>(delimiter.size());
        if (SEND_FILLER(pair.peer, filler, SEND_PIECE) != filler) return;
        if (delimiter.empty()) {
            SHUTDOWN_WRITE(pair.peer);
        } else {
            SEND_ALL(pair.peer, delimiter.data(), delimiter.size());
        }
    });
    const double cpu = THREAD_CPU_SECONDS();
    const double start = NOW();
    const std::string result = pair.object.GET_UNTIL(delimiter);
    const double seconds = NOW() - start;
    const double cpu_seconds = THREAD_CPU_SECONDS() - cpu;
    pair.STOP();
    sender.join();
    if (static_cast<std::int64_t>(result.size()) != size) return {};
    const double mib = static_cast<double>(size) / MIB;
    return {seconds * 1e3 / mib, cpu_seconds * 1e3 / mib};
}

constexpr std::int64_t SIZES_MIB[] = {1, 4, 16};
constexpr int ROUNDS = 5;

struct DELIMITER {
    std::string bytes;
    std::string shown;
};

void ADD_ROWS(TABLE& table, const DELIMITER& delimiter, const std::vector<COST>& by_size) {
    std::vector<double> wall;
    std::vector<double> cpu;
    for (const COST& cost : by_size) {
        wall.push_back(cost.wall_ms_per_mib);
        cpu.push_back(cost.cpu_ms_per_mib);
    }
    const std::string name = "GET_UNTIL(" + delimiter.shown + ")";
    const double wall_spread = table.FLAT(name + ", wall time per MiB at 1/4/16 MiB", wall, 0.2);
    table.ADD({"4", name + ", wall time per MiB at 1 / 4 / 16 MiB", SERIES(wall, 1) + " ms",
               "1 MiB: " + SERIES({wall[0]}, 1) + " ms", "max/min " + SERIES({wall_spread}, 2)});
    // Mostly the reader's wake-ups, whose cost on this kind of machine
    // varies by a third from run to run at the same size: shown, not judged.
    // A search of the whole result on every pass would cost hundreds of ms.
    const auto [low, high] = std::minmax_element(cpu.begin(), cpu.end());
    table.ADD({"4", name + ", reader's CPU time per MiB at 1 / 4 / 16 MiB (informative)",
               SERIES(cpu, 2) + " ms", "1 MiB: " + SERIES({cpu[0]}, 2) + " ms",
               "max/min " + SERIES({*high / *low}, 2)});
}

}  // namespace

void RUN_GET_UNTIL_SCALING(TABLE& table, const CONTEXT&) {
    PROGRESS("GET_UNTIL at 1, 4 and 16 MiB, five rounds (about 12 s)");
    const DELIMITER delimiters[] = {{"", "\"\""}, {"\r\n\r\n", "\"\\r\\n\\r\\n\""}};
    constexpr std::size_t sizes = std::size(SIZES_MIB);
    // rounds[d][s] holds one COST per round.
    std::vector<std::vector<std::vector<COST>>> rounds(std::size(delimiters),
                                                       std::vector<std::vector<COST>>(sizes));
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<std::thread> readers;
        for (std::size_t d = 0; d < std::size(delimiters); ++d) {
            for (std::size_t i = 0; i < sizes; ++i) {
                rounds[d][i].emplace_back();
                readers.emplace_back([&, d, i] {
                    rounds[d][i].back() = MEASURE(SIZES_MIB[i] * MIB, delimiters[d].bytes);
                });
            }
        }
        for (std::thread& reader : readers) reader.join();
    }
    for (std::size_t d = 0; d < std::size(delimiters); ++d) {
        std::vector<COST> by_size;
        for (std::size_t i = 0; i < sizes; ++i) {
            std::vector<double> wall;
            std::vector<double> cpu;
            for (const COST& cost : rounds[d][i]) {
                wall.push_back(cost.wall_ms_per_mib);
                cpu.push_back(cost.cpu_ms_per_mib);
            }
            by_size.push_back({MEDIAN(wall), MEDIAN(cpu)});
        }
        ADD_ROWS(table, delimiters[d], by_size);
    }
    ADD_LINE_BACKLOG_ROWS(table);
}

}  // namespace BENCH
