// Accepting connections, blocking or with a polled time-out.
#include <cmath>

#include "tesknet/net.h"
#include "tesknet/platform/platform.h"

namespace TESK {

std::int32_t ACCEPT_HANDLE(std::int32_t& handle, ADDRESS_RECORD* record, std::int32_t listener) {
    handle = PLATFORM::ACCEPT_ON(listener, record);
    return handle != -1 ? -1 : 0;
}

std::int32_t ACCEPT_WAIT(std::int32_t& handle, double timeout_seconds, ADDRESS_RECORD* record,
                         std::int32_t listener) {
    const double start = PLATFORM::NOW_SECONDS();
    if (listener == -1) return 0;

    std::int32_t accepted = -1;
    std::int32_t ok = 0;
    if (timeout_seconds == 0) {
        ok = ACCEPT_HANDLE(accepted, record, listener);
    } else {
        // The poll comes before the clock test, so a negative time-out polls
        // exactly once.
        for (;;) {
            if (IS_READABLE(listener)) {
                ok = ACCEPT_HANDLE(accepted, record, listener);
                break;
            }
            if (std::fabs(PLATFORM::NOW_SECONDS() - start) >= timeout_seconds) break;
            PLATFORM::SLEEP_ONE_MS();
        }
    }
    if (!ok) return 0;
    handle = accepted;
    return -1;
}

}  // namespace TESK
