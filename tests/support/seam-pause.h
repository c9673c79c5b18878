// Pausing a library thread at a test seam (tesknet/socket/test-seam.h), to
// widen the window between two of its steps.
#pragma once

#include <atomic>
#include <thread>

#include "tesknet/socket/test-seam.h"

namespace TESK_TEST {

// While it lives, the first thread other than the one that made it to reach
// `point` (after `skip` such arrivals) waits there until RELEASE. Every
// arrival at the point, from any thread, is counted. One at a time.
class SEAM_PAUSE {
  public:
    explicit SEAM_PAUSE(TESK::SEAM::POINT point, int skip = 0);
    ~SEAM_PAUSE();
    SEAM_PAUSE(const SEAM_PAUSE&) = delete;
    SEAM_PAUSE& operator=(const SEAM_PAUSE&) = delete;

    // Waits (up to 10 s) until a thread is paused; false if none came.
    bool WAIT_PAUSED();
    void RELEASE();
    int ARRIVALS() const;

  private:
    static void HOOK(TESK::SEAM::POINT point);
};

// Runs `action` whenever the calling thread itself reaches `point`, while it
// lives. One at a time; not with a SEAM_PAUSE.
class SEAM_ACTION {
  public:
    SEAM_ACTION(TESK::SEAM::POINT point, void (*action)());
    ~SEAM_ACTION();
    SEAM_ACTION(const SEAM_ACTION&) = delete;
    SEAM_ACTION& operator=(const SEAM_ACTION&) = delete;

  private:
    static void HOOK(TESK::SEAM::POINT point);
};

}  // namespace TESK_TEST
