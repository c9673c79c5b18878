// The median of a few repeated runs, the figure the bench reports wherever a
// single run is short enough for the machine's other work to sway it.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace BENCH {

// The middle value (the mean of the two middle ones for an even count); NaN
// for no values or when any run failed (NaN).
inline double MEDIAN(std::vector<double> values) {
    if (values.empty()) return NAN;
    for (const double value : values) {
        if (std::isnan(value)) return NAN;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

}  // namespace BENCH
