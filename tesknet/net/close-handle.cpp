// Closing a handle.
#include "tesknet/net.h"
#include "tesknet/platform/platform.h"

namespace TESK {

std::int32_t CLOSE_HANDLE(std::int32_t handle) {
    return PLATFORM::CLOSE_SOCKET(handle);
}

}  // namespace TESK
