// Closing a handle that a failed step leaves behind, without losing the
// failure's system error code to the close.
#pragma once

#include <cstdint>

#include "tesknet/net.h"
#include "tesknet/platform/platform.h"

namespace TESK::NET {

inline void CLOSE_AFTER_FAILURE(std::int32_t fresh) {
    const std::int32_t failure = PLATFORM::LAST_ERROR();
    CLOSE_HANDLE(fresh);
    PLATFORM::SET_LAST_ERROR(failure);
}

}  // namespace TESK::NET
