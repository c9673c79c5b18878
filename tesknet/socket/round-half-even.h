// Floating-point to integer conversion as every limit, rate, time-out and
// element count of the library does it: to the nearest integer, halves to the
// even neighbour, clamped to the int32 range; NaN gives 0.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace TESK {

inline std::int32_t ROUND_HALF_EVEN(double value) {
    if (std::isnan(value)) return 0;
    constexpr double lowest = std::numeric_limits<std::int32_t>::min();
    constexpr double highest = std::numeric_limits<std::int32_t>::max();
    if (value <= lowest) return std::numeric_limits<std::int32_t>::min();
    if (value >= highest) return std::numeric_limits<std::int32_t>::max();
    // The default floating-point environment rounds to nearest, ties to even.
    return static_cast<std::int32_t>(std::nearbyint(value));
}

}  // namespace TESK
