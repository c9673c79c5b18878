// PROGRESS_LINE: redrawn at most every REDRAW_SECONDS with a carriage return.

#include "progress-line.h"

#include <cstdio>
#include <string>

#include "tesknet/platform/platform.h"

namespace HTTP_FETCH {

namespace {

constexpr double REDRAW_SECONDS = 0.25;

// Divides by 1024 until the value drops below it or the units run out: 1536 becomes "1.5 KiB", 512
// stays "512 B", and 2048 TiB is still shown in TiB.
std::string SIZE_TEXT(double bytes) {
    const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

}  // namespace

PROGRESS_LINE::PROGRESS_LINE()
    : terminal_(TESK::PLATFORM::STANDARD_ERROR_IS_TERMINAL()),
      started_(TESK::PLATFORM::REAL_SECONDS()) {}

void PROGRESS_LINE::UPDATE(std::uint64_t bytes, std::int64_t total) {
    if (!terminal_) return;
    const double now = TESK::PLATFORM::REAL_SECONDS();
    // last_drawn_ starts at -1, so the first call draws at once.
    if (last_drawn_ >= 0 && now - last_drawn_ < REDRAW_SECONDS) return;
    last_drawn_ = now;
    const double elapsed = now - started_;
    std::string line = SIZE_TEXT(static_cast<double>(bytes));
    // A total of 0 skips the percentage like an unknown one, which avoids dividing by zero.
    if (total > 0) {
        line += " of " + SIZE_TEXT(static_cast<double>(total)) + " (" +
                std::to_string(static_cast<int>(100.0 * static_cast<double>(bytes) /
                                                static_cast<double>(total))) +
                "%)";
    }
    // The rate is the average since construction, not the current speed.
    if (elapsed > 0) line += ", " + SIZE_TEXT(static_cast<double>(bytes) / elapsed) + "/s";
    const int length = static_cast<int>(line.size());
    // Blanks cover what a longer earlier line left behind: 30 characters after a widest of 34 get
    // four.
    std::fprintf(stderr, "\r%s%*s", line.c_str(), width_ > length ? width_ - length : 0, "");
    std::fflush(stderr);
    if (length > width_) width_ = length;
    drawn_ = true;
}

void PROGRESS_LINE::CLEAR() {
    // Makes the destructor's call harmless after an explicit one.
    if (!drawn_) return;
    std::fprintf(stderr, "\r%*s\r", width_, "");
    std::fflush(stderr);
    drawn_ = false;
}

}  // namespace HTTP_FETCH
