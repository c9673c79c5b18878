// Readiness of a handle, tested without waiting.
#include "tesknet/net.h"
#include "tesknet/platform/platform.h"

namespace TESK {

std::int32_t IS_READABLE(std::int32_t handle) {
    if (handle == -1) return 0;
    return PLATFORM::POLL_READABLE(handle);
}

}  // namespace TESK
