// HTTP_TAKE_SOME over the object's buffer: takes what is buffered at once,
// else looks again once per millisecond until bytes, the end or the
// time-out.

#include "tesknet/http/take-some.h"

#include <algorithm>
#include <cstdint>

#include "tesknet/platform/platform.h"

namespace TESK {

std::int32_t HTTP_TAKE_SOME(SOCKET& connection, void* data, std::int32_t max_bytes,
                            double timeout_seconds) {
    const double deadline = PLATFORM::REAL_SECONDS() + timeout_seconds;
    while (true) {
        const std::int32_t buffered = std::min(connection.AVAILABLE(), max_bytes);
        if (buffered > 0) {
            const std::int32_t taken = connection.GET_RAW(data, buffered, 0);
            if (taken > 0) return taken;
        } else if (connection.IS_CLOSED() != 0 && connection.AVAILABLE() == 0) {
            return -1;
        }
        if (PLATFORM::REAL_SECONDS() >= deadline) return 0;
        PLATFORM::SLEEP_ONE_MS();
    }
}

}  // namespace TESK
