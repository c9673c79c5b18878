// Points where a test can pause or count a thread, to widen a window between
// two steps that are otherwise nanoseconds apart. They exist only in the
// library the tests link (built with TESKNET_TEST_SEAMS); in every other build
// TESKNET_SEAM compiles to nothing.
#pragma once

#include <cstdint>
#include <limits>
#if defined(TESKNET_TEST_SEAMS)
#include <atomic>
#endif

namespace TESK {
class ENGINE;
}

namespace TESK::SEAM {

enum class POINT {
    AVAILABLE_BETWEEN_LOADS,  // AVAILABLE, between its two index loads
    SEND_BEFORE_ENTER,        // send cycle, just before entering the handle
    RECEIVE_BEFORE_ENTER,     // receive cycle, just before entering the handle
    RECEIVE_AFTER_CALL,       // receive cycle, the platform receive just returned
    READER_BEFORE_TURN,       // a waiting caller, before it tries the receive turn
    READER_IN_CALL,           // a caller's receive pass: before its wait, again after it took
    CLOSE_BEGINS,             // CLOSE_CONNECTION, on entry
    ACCEPT_ATTEMPT,           // the accept loop, before each attempt
    OPEN_BEFORE_STORE,        // an opening, its handle made, before storing it
    OPEN_BEFORE_CONNECT,      // OPEN_CLIENT by address, let in, before it connects
};

#if defined(TESKNET_TEST_SEAMS)
using HOOK = void (*)(POINT point);
// The hook a test installs; null when none is.
extern std::atomic<HOOK> hook;
// true makes idle workers wait for a wake-up alone, without their periodic
// recheck, so that a lost wake-up shows as a hang.
extern std::atomic<bool> no_idle_recheck;
// The mode a new object starts in: -1 (paced) unless the environment of the
// test run sets TESKNET_TEST_UNPACED, which runs the suites unpaced.
extern std::atomic<std::int32_t> default_paced;
inline std::int32_t DEFAULT_PACED() {
    return default_paced.load();
}
// The highest index the receive buffer may reach: the int32 range, unless a
// test shrinks it to reach the top with few bytes.
extern std::atomic<std::int32_t> receive_index_top;
inline std::int32_t RECEIVE_INDEX_TOP() {
    return receive_index_top.load();
}
// The highest index the send buffer may reach: the int32 range, unless a
// test shrinks it to reach the top with few bytes.
extern std::atomic<std::int32_t> send_index_top;
inline std::int32_t SEND_INDEX_TOP() {
    return send_index_top.load();
}
// The engine that SOCKET() puts a new object on: null (workers of its own)
// unless the environment of the test run sets TESKNET_TEST_ENGINE, which
// runs the suites with every object on one engine of the process's, made at
// the first use and never destroyed.
ENGINE* DEFAULT_ENGINE();
inline void AT(POINT point) {
    if (const HOOK current = hook.load()) current(point);
}
#define TESKNET_SEAM(point) ::TESK::SEAM::AT(::TESK::SEAM::POINT::point)
#else
#define TESKNET_SEAM(point) static_cast<void>(0)
constexpr std::int32_t DEFAULT_PACED() {
    return -1;
}
constexpr std::int32_t RECEIVE_INDEX_TOP() {
    return std::numeric_limits<std::int32_t>::max();
}
constexpr std::int32_t SEND_INDEX_TOP() {
    return std::numeric_limits<std::int32_t>::max();
}
constexpr ENGINE* DEFAULT_ENGINE() {
    return nullptr;
}
#endif

}  // namespace TESK::SEAM
