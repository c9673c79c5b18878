// tesknet_bench: measures the library on loopback, each figure beside its
// baseline from the same run, and prints the table as markdown.
//
// Usage: tesknet_bench [--series FILE] [--extra-rows FILE]
//   --series FILE      writes the rate limiter's bytes per 100 ms (256 KiB/s)
//   --extra-rows FILE  appends the markdown rows in FILE to the table (the
//                      http_fetch row, measured by a script of its own)
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/sections.h"

namespace {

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
    BENCH::CONTEXT context;
    std::string extra_rows_path;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--series") {
            context.series_path = argv[i + 1];
        } else if (option == "--extra-rows") {
            extra_rows_path = argv[i + 1];
        } else {
            std::cerr << "usage: tesknet_bench [--series FILE] [--extra-rows FILE]\n";
            return 2;
        }
    }

    BENCH::TABLE table;
    BENCH::RUN_BULK_RECEIVE(table, context);
    BENCH::RUN_BULK_SEND(table, context);
    BENCH::RUN_ROUND_TRIP(table, context);
    BENCH::RUN_GET_UNTIL_SCALING(table, context);
    BENCH::RUN_FALLING_BEHIND(table, context);
    BENCH::RUN_RATE_LIMITS(table, context);
    BENCH::RUN_IDLE(table, context);

    std::cout << "Cores: " << std::thread::hardware_concurrency() << "\n\n"
              << table.MARKDOWN(extra_rows_path.empty() ? std::vector<std::string>{}
                                                        : LINES_OF(extra_rows_path));
    return 0;
}
