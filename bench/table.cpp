// Markdown rendering of the result table and the targets.
#include "bench/table.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace BENCH {

void TABLE::ADD(ROW row) {
    rows_.push_back(std::move(row));
}

void TABLE::AT_LEAST(const std::string& name, double value, double least) {
    targets_.push_back({name, PERCENT(value) + " (target " + PERCENT(least) + ")",
                        std::isfinite(value) && value >= least});
}

double TABLE::FLAT(const std::string& name, const std::vector<double>& per_mib, double spread) {
    const auto [low, high] = std::minmax_element(per_mib.begin(), per_mib.end());
    const double ratio = (per_mib.empty() || *low <= 0.0) ? NAN : *high / *low;
    targets_.push_back({name, FORMAT("max/min %.2f (target at most %.2f)", ratio, 1.0 + spread),
                        std::isfinite(ratio) && ratio <= 1.0 + spread});
    return ratio;
}

std::string TABLE::MARKDOWN(const std::vector<std::string>& extra_rows) const {
    std::string text = "| # | Measure | tesknet | Baseline | Ratio |\n|---|---|---|---|---|\n";
    for (const ROW& row : rows_) {
        text += "| " + row.group + " | " + row.measure + " | " + row.tesknet + " | " +
                row.baseline + " | " + row.ratio + " |\n";
    }
    for (const std::string& row : extra_rows) text += row + "\n";
    text += "\nTargets:\n\n";
    for (const TARGET& target : targets_) {
        text += "- " + target.name + ": " + target.figure + " - " +
                (target.met ? "met" : "MISSED") + "\n";
    }
    return text;
}

std::string FORMAT(const char* format, ...) {
    char buffer[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof(buffer), format, arguments);
    va_end(arguments);
    return buffer;
}

std::string RATIO(double ratio) {
    if (!std::isfinite(ratio) || ratio <= 0.0) return "n/a";
    if (ratio >= 100.0) return FORMAT("%.0f×", ratio);
    if (ratio >= 0.1) return FORMAT("%.2f×", ratio);
    return FORMAT("1/%.0f", 1.0 / ratio);
}

std::string PERCENT(double fraction) {
    if (!std::isfinite(fraction)) return "n/a";
    return FORMAT("%.1f%%", 100.0 * fraction);
}

std::string SERIES(const std::vector<double>& values, int decimals) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += " / ";
        text += FORMAT("%.*f", decimals, values[i]);
    }
    return text;
}

}  // namespace BENCH
