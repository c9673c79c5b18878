// The progress line of a download on a terminal: bytes so far, percent when
// the length is known, and the rate, redrawn a few times a second in place
// and cleared at the end. Draws nothing when standard error is not a
// terminal.
#pragma once

#include <cstdint>

namespace HTTP_FETCH {

class PROGRESS_LINE {
  public:
    PROGRESS_LINE();
    ~PROGRESS_LINE() { CLEAR(); }
    PROGRESS_LINE(const PROGRESS_LINE&) = delete;
    PROGRESS_LINE& operator=(const PROGRESS_LINE&) = delete;

    // `total` is -1 when unknown.
    void UPDATE(std::uint64_t bytes, std::int64_t total);
    // Removes the line (once drawn), leaving the cursor at the line's start.
    void CLEAR();

  private:
    bool terminal_;
    bool drawn_ = false;
    double started_;
    double last_drawn_ = -1;
    int width_ = 0;
};

}  // namespace HTTP_FETCH
