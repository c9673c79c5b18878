// Markdown rendering of the result table and the targets.
#include "bench/table.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace BENCH {

// Collects benchmark rows and target verdicts in call order and turns them into one markdown
// report. A check judges its figure when it is recorded and keeps only the finished text and the
// verdict, so rendering just joins strings. One mutex guards both lists while they are filled and
// while they are rendered. The formatting functions at the end share no state with the table.
void TABLE::ADD(ROW row) {
    std::lock_guard lock(mutex_);
    rows_.push_back(std::move(row));
}

// The raw value is compared, not the rounded text: 0.6996 against 0.7 prints as 70.0% and is still
// missed. NaN and infinity are missed too.
void TABLE::AT_LEAST(const std::string& name, double value, double least) {
    std::lock_guard lock(mutex_);
    targets_.push_back({name, PERCENT(value) + " (target " + PERCENT(least) + ")",
                        std::isfinite(value) && value >= least});
}

void TABLE::BELOW(const std::string& name, double value, double most, const std::string& unit) {
    std::lock_guard lock(mutex_);
    targets_.push_back({name, FORMAT("%.4g %s (target below %.4g)", value, unit.c_str(), most),
                        std::isfinite(value) && value < most});
}

double TABLE::FLAT(const std::string& name, const std::vector<double>& per_mib, double spread) {
    std::lock_guard lock(mutex_);
    const bool complete =
        !per_mib.empty() && std::all_of(per_mib.begin(), per_mib.end(), [](double value) {
            return std::isfinite(value) && value > 0.0;
        });
    if (!complete) {
        targets_.push_back({name, "a run failed or did not finish in time", false});
        return NAN;
    }
    // The list is not empty and its values are above zero here, so both iterators can be read and
    // the division is defined. 100, 110 and 115 give 1.15, which meets a spread of 0.2.
    const auto [low, high] = std::minmax_element(per_mib.begin(), per_mib.end());
    const double ratio = *high / *low;
    targets_.push_back({name, FORMAT("max/min %.2f (target at most %.2f)", ratio, 1.0 + spread),
                        ratio <= 1.0 + spread});
    return ratio;
}

std::string TABLE::MARKDOWN(const std::vector<std::string>& extra_rows) const {
    std::lock_guard lock(mutex_);
    std::string text = "| # | Measure | tesknet | Baseline | Ratio |\n|---|---|---|---|---|\n";
    for (const ROW& row : rows_) {
        text += "| " + row.group + " | " + row.measure + " | " + row.tesknet + " | " +
                row.baseline + " | " + row.ratio + " |\n";
    }
    for (const std::string& row : extra_rows) text += row + "\n";
    // The leading blank line ends the markdown table, so rows must be added before it.
    text += "\nTargets:\n\n";
    for (const TARGET& target : targets_) {
        text += "- " + target.name + ": " + target.figure + " - " +
                (target.met ? "met" : "MISSED") + "\n";
    }
    return text;
}

std::string FORMAT(const char* format, ...) {
    // Longer text is cut to 511 characters, since vsnprintf keeps one byte for the terminator.
    char buffer[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof(buffer), format, arguments);
    va_end(arguments);
    return buffer;
}

// 250 gives "250×", 0.75 gives "0.75×" and 0.04 gives "1/25"; zero and negative ratios have no
// usable inverse.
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
        text += std::isfinite(values[i]) ? FORMAT("%.*f", decimals, values[i]) : "n/a";
    }
    return text;
}

}  // namespace BENCH
