// Figures taken over interleaved rounds (each round measures every
// contender once, back to back, so that all see the same moment of a shared
// machine): the median of the rounds and their range.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bench/median.h"
#include "bench/table.h"

namespace BENCH {

// Calls `measure(i)` for each of `contenders` contenders, starting with
// contender `round` (modulo their number), so that none always goes first and
// meets what the one before left behind (a warm cache, a core still busy with
// teardown), nor always follows the same one.
template <typename MEASURE>
void EACH_IN_TURN(int round, int contenders, MEASURE measure) {
    for (int k = 0; k < contenders; ++k) measure((round + k) % contenders);
}

struct SPREAD {
    double median = NAN;
    double lowest = NAN;
    double highest = NAN;
    int rounds = 0;
};

// NaN throughout when any round failed (NaN).
inline SPREAD SPREAD_OF(const std::vector<double>& rounds) {
    SPREAD spread;
    spread.rounds = static_cast<int>(rounds.size());
    spread.median = MEDIAN(rounds);
    if (std::isnan(spread.median)) return spread;
    const auto [lowest, highest] = std::minmax_element(rounds.begin(), rounds.end());
    spread.lowest = *lowest;
    spread.highest = *highest;
    return spread;
}

// Round by round, `figure` over `baseline`.
inline SPREAD RATIO_SPREAD(const std::vector<double>& figure, const std::vector<double>& baseline) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < figure.size() && i < baseline.size(); ++i) {
        ratios.push_back(figure[i] / baseline[i]);
    }
    return SPREAD_OF(ratios);
}

// "12.3 (11.9 to 12.8)": the median and the range, each in `format`, each
// multiplied by `scale` first.
inline std::string WITH_RANGE(const char* format, const SPREAD& spread, double scale = 1.0) {
    if (std::isnan(spread.median)) return "n/a (a round failed)";
    return FORMAT(format, spread.median * scale) + " (" + FORMAT(format, spread.lowest * scale) +
           " to " + FORMAT(format, spread.highest * scale) + ")";
}

// "0.97× (0.93× to 1.04×, 3 rounds)".
inline std::string RATIO_WITH_RANGE(const SPREAD& ratio) {
    if (std::isnan(ratio.median)) return "n/a";
    return RATIO(ratio.median) + " (" + RATIO(ratio.lowest) + " to " + RATIO(ratio.highest) +
           FORMAT(", %d rounds)", ratio.rounds);
}

}  // namespace BENCH
