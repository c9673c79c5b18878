// The monotonic clock and the 1 ms sleeps.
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

HANDLE NEW_TIMER() {
    HANDLE timer = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                            TIMER_ALL_ACCESS);
    if (timer == nullptr) {
        static TIMER_PERIOD period;
        timer = ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    }
    return timer;
}

void WINAPI CLOSE_TIMER(void* timer) {
    if (timer != nullptr) ::CloseHandle(static_cast<HANDLE>(timer));
}

// Each thread's timer lives in a fiber-local slot whose callback closes it
// when the thread ends, whoever started the thread. (A C++ thread_local
// would go through the MinGW runtime's thread keys, which under many
// threads ending at once can leave process exit waiting for ever.)
DWORD TIMER_SLOT() {
    static const DWORD slot = ::FlsAlloc(&CLOSE_TIMER);
    return slot;
}

// The calling thread's timer; null when none can be made.
HANDLE THREAD_TIMER() {
    const DWORD slot = TIMER_SLOT();
    if (slot == FLS_OUT_OF_INDEXES) return nullptr;
    auto timer = static_cast<HANDLE>(::FlsGetValue(slot));
    if (timer == nullptr) {
        timer = NEW_TIMER();
        if (timer != nullptr && ::FlsSetValue(slot, timer) == 0) {
            ::CloseHandle(timer);
            timer = nullptr;
        }
    }
    return timer;
}

// Sleeps for `nanoseconds` (nothing when it is not positive). A negative due
// time is relative, counted in 100 ns units on the system's interrupt time,
// which wall-clock changes do not move.
void SLEEP_FOR(std::int64_t nanoseconds) {
    if (nanoseconds <= 0) return;
    const HANDLE timer = THREAD_TIMER();
    LARGE_INTEGER due{};
    due.QuadPart = -((nanoseconds + 99) / 100);
    if (timer != nullptr && ::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
        ::WaitForSingleObject(timer, INFINITE);
    } else {
        ::Sleep(static_cast<DWORD>((nanoseconds + 999999) / 1000000));
    }
}

}  // namespace

double REAL_SECONDS() {
    return MONOTONIC_SECONDS();
}

void SLEEP_ONE_MS() {
    SLEEP_FOR(1000000);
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
    SLEEP_FOR(tick - now);
}

}  // namespace TESK::PLATFORM
