// tesknet_bench: measures the library on loopback, each figure beside its
// baseline from the same run, and prints the table as markdown.
//
// Usage: tesknet_bench [--series FILE] [--modes FILE] [--extra-rows FILE]
//                      [--only GROUPS]
//   --series FILE      writes the rate limiter's bytes per 10 ms (256 KiB/s)
//   --modes FILE       writes group 9's figures against plain, for its picture
//   --extra-rows FILE  appends the markdown rows in FILE to the table (the
//                      http_fetch row, measured by a script of its own)
//   --only GROUPS      runs only the groups whose digits (or W, C, E) are
//                      given, e.g. 15 (the cycle length of group 1 is then
//                      taken as 1 ms)
// The bench starts copies of itself as `tesknet_bench --child ...` for the
// measurements that need a process of their own (group E).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/sections.h"

namespace {

constexpr int GIVE_UP_SECONDS = 600;

std::vector<std::string> LINES_OF(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--child") {
        return BENCH::RUN_CHILD(std::vector<std::string>(argv + 2, argv + argc));
    }
    BENCH::CONTEXT context;
    std::string extra_rows_path;
    std::string only = "123456789WCE";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--series") {
            context.series_path = argv[i + 1];
        } else if (option == "--modes") {
            context.modes_path = argv[i + 1];
        } else if (option == "--extra-rows") {
            extra_rows_path = argv[i + 1];
        } else if (option == "--only") {
            only = argv[i + 1];
        } else {
            std::cerr << "usage: tesknet_bench [--series FILE] [--modes FILE] [--extra-rows FILE] "
                         "[--only GROUPS]\n";
            return 2;
        }
    }

    BENCH::TABLE table;
    std::atomic<char> group{'0'};
    // A measurement that hangs (a fault in the library) must not keep the
    // bench command running for ever: what was measured is printed, and the
    // exit status tells.
    std::thread([&] {
        std::this_thread::sleep_for(std::chrono::seconds(GIVE_UP_SECONDS));
        std::cout << table.MARKDOWN({}) << "\nGave up after " << GIVE_UP_SECONDS << " s in group "
                  << group.load() << ": a measurement hangs.\n"
                  << std::flush;
        std::_Exit(1);
    }).detach();
    const auto chosen = [&](char number) {
        group.store(number);
        return only.find(number) != std::string::npos;
    };
    if (chosen('1')) BENCH::RUN_BULK_RECEIVE(table, context);
    if (chosen('2')) BENCH::RUN_BULK_SEND(table, context);
    if (chosen('3')) BENCH::RUN_ROUND_TRIP(table, context);
    if (chosen('4')) BENCH::RUN_GET_UNTIL_SCALING(table, context);
    if (chosen('5')) BENCH::RUN_FALLING_BEHIND(table, context);
    if (chosen('6')) BENCH::RUN_RATE_LIMITS(table, context);
    if (chosen('7')) BENCH::RUN_IDLE(table, context);
    if (chosen('8')) BENCH::RUN_TLS(table, context);
    if (chosen('9')) BENCH::RUN_MODES(table, context);
    if (chosen('W')) BENCH::RUN_WAITING_CALLERS(table, context);
    if (chosen('C')) BENCH::RUN_CLOSING(table, context);
    if (chosen('E')) BENCH::RUN_ENGINE(table, context);

    std::cout << table.MARKDOWN(extra_rows_path.empty() ? std::vector<std::string>{}
                                                        : LINES_OF(extra_rows_path));
    return 0;
}
