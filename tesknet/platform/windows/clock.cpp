// The monotonic clock, replaceable in tests, and the 1 ms sleeps.
//
// Windows's timer tick is about 15.6 ms by default, and a plain Sleep(1)
// lasts a whole tick. Each thread that sleeps here gets its own
// high-resolution waitable timer (Windows 10 1803 and later), which ends a
// wait within a fraction of a millisecond without changing anything for the
// rest of the system. Where that kind of timer cannot be made, a plain one is
// used and the system timer period is raised to 1 ms for as long as the
// process runs (timeBeginPeriod, given back at exit); on Windows before 10
// 2004 that setting holds for the whole machine and costs it some power.
// clang-format off
#include <windows.h>
#include <timeapi.h>
// clang-format on

#include <atomic>

#include "tesknet/platform/platform.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace TESK::PLATFORM {
namespace {

std::int64_t MONOTONIC_NANOSECONDS() {
    static const std::int64_t frequency = [] {
        LARGE_INTEGER value{};
        ::QueryPerformanceFrequency(&value);
        return static_cast<std::int64_t>(value.QuadPart);
    }();
    LARGE_INTEGER counter{};
    ::QueryPerformanceCounter(&counter);
    const std::int64_t ticks = counter.QuadPart;
    return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
}

double MONOTONIC_SECONDS() {
    return static_cast<double>(MONOTONIC_NANOSECONDS()) * 1e-9;
}

std::atomic<double (*)()> current_clock{&MONOTONIC_SECONDS};

// Holds the 1 ms system timer period from its first use to process exit.
struct TIMER_PERIOD {
    TIMER_PERIOD() { raised = ::timeBeginPeriod(1) == TIMERR_NOERROR; }
    ~TIMER_PERIOD() {
        if (raised) ::timeEndPeriod(1);
    }
    TIMER_PERIOD(const TIMER_PERIOD&) = delete;
    TIMER_PERIOD& operator=(const TIMER_PERIOD&) = delete;
    bool raised = false;
};

// The calling thread's waitable timer, closed when the thread ends.
class THREAD_TIMER {
  public:
    THREAD_TIMER() {
        timer_ = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_ALL_ACCESS);
        if (timer_ == nullptr) {
            static TIMER_PERIOD period;
            timer_ = ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
        }
    }
    ~THREAD_TIMER() {
        if (timer_ != nullptr) ::CloseHandle(timer_);
    }
    THREAD_TIMER(const THREAD_TIMER&) = delete;
    THREAD_TIMER& operator=(const THREAD_TIMER&) = delete;

    // Sleeps for `nanoseconds` (nothing when it is not positive).
    void SLEEP(std::int64_t nanoseconds) {
        if (nanoseconds <= 0) return;
        // A negative due time is relative, counted in 100 ns units on the
        // system's interrupt time, which wall-clock changes do not move.
        LARGE_INTEGER due{};
        due.QuadPart = -((nanoseconds + 99) / 100);
        if (timer_ != nullptr && ::SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE)) {
            ::WaitForSingleObject(timer_, INFINITE);
        } else {
            ::Sleep(static_cast<DWORD>((nanoseconds + 999999) / 1000000));
        }
    }

  private:
    HANDLE timer_ = nullptr;
};

THREAD_TIMER& TIMER() {
    thread_local THREAD_TIMER timer;
    return timer;
}

}  // namespace

double NOW_SECONDS() {
    return current_clock.load(std::memory_order_acquire)();
}

double REAL_SECONDS() {
    return MONOTONIC_SECONDS();
}

void REPLACE_CLOCK(double (*clock)()) {
    current_clock.store(clock != nullptr ? clock : &MONOTONIC_SECONDS, std::memory_order_release);
}

void SLEEP_ONE_MS() {
    TIMER().SLEEP(1000000);
}

void KEEP_TICK_GRID(std::int64_t& tick) {
    constexpr std::int64_t NANOSECONDS_PER_TICK = 1000000;
    const std::int64_t now = MONOTONIC_NANOSECONDS();
    if (tick == 0 || tick > now) return;
    tick += (now - tick) / NANOSECONDS_PER_TICK * NANOSECONDS_PER_TICK;
}

void SLEEP_UNTIL_NEXT_TICK(std::int64_t& tick) {
    // The due time is absolute on the monotonic clock; the timer is given what
    // remains of it, so the cycle's own work does not stretch the period.
    constexpr std::int64_t NANOSECONDS_PER_TICK = 1000000;
    const std::int64_t now = MONOTONIC_NANOSECONDS();
    tick += NANOSECONDS_PER_TICK;
    if (tick < now) tick = now + NANOSECONDS_PER_TICK;
    TIMER().SLEEP(tick - now);
}

}  // namespace TESK::PLATFORM
