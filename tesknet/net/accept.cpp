// Accepting connections, blocking or with a polled time-out.
#include "tesknet/net/accept-loop.h"

namespace TESK {

std::int32_t ACCEPT_HANDLE(std::int32_t& handle, ADDRESS_RECORD* record, std::int32_t listener) {
    // A failure overwrites `handle` with -1, whereas ACCEPT_WAIT keeps the old value.
    handle = PLATFORM::ACCEPT_ON(listener, record);
    return handle != -1 ? -1 : 0;
}

std::int32_t ACCEPT_WAIT(std::int32_t& handle, double timeout_seconds, ADDRESS_RECORD* record,
                         std::int32_t listener) {
    if (listener == -1) return 0;
    // A bare handle has no open state to ask about, so `still_open` is constantly true; the pause
    // ignores the seconds left and sleeps one millisecond.
    const std::int32_t accepted = NET::ACCEPT_LOOP(
        listener, timeout_seconds, record, [] { return true; },
        [](double) { PLATFORM::SLEEP_ONE_MS(); });
    if (accepted == -1) return 0;
    handle = accepted;
    return -1;
}

}  // namespace TESK
