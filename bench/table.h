// The benchmark's result table: one row per figure, each beside its baseline
// and the ratio of the two, plus the targets with whether they were met.
// Rendered as markdown.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace BENCH {

struct ROW {
    std::string group;     // which measurement of the list the row belongs to
    std::string measure;   // what was measured, and how
    std::string tesknet;   // the library's figure
    std::string baseline;  // what it is compared with, and its figure
    std::string ratio;     // tesknet against the baseline
};

struct TARGET {
    std::string name;
    std::string figure;
    bool met;
};

// Safe to fill from one thread while another renders it (the bench's
// watchdog prints what there is when a measurement hangs).
class TABLE {
  public:
    void ADD(ROW row);
    // Records whether `value` reached at least `least` (both as fractions).
    void AT_LEAST(const std::string& name, double value, double least);
    // Records whether `value` stayed below `most`, both in `unit`.
    void BELOW(const std::string& name, double value, double most, const std::string& unit);
    // Records whether the largest of `per_mib` stays within `spread` (0.2 for
    // 20%) above the smallest, and returns the spread as max/min.
    double FLAT(const std::string& name, const std::vector<double>& per_mib, double spread);
    // The table, then `extra_rows` (markdown rows as they are), then the
    // targets.
    std::string MARKDOWN(const std::vector<std::string>& extra_rows) const;

  private:
    mutable std::mutex mutex_;
    std::vector<ROW> rows_;
    std::vector<TARGET> targets_;
};

// printf-style formatting into a string.
[[gnu::format(printf, 1, 2)]] std::string FORMAT(const char* format, ...);
// A ratio for the table: "0.97×" for ratios of 0.1 and above, "1/650" below.
std::string RATIO(double ratio);
// A fraction as a percentage with one decimal: "96.4%".
std::string PERCENT(double fraction);
// "a / b / c" with `decimals` decimals each; "n/a" for a run that failed.
std::string SERIES(const std::vector<double>& values, int decimals);

}  // namespace BENCH
