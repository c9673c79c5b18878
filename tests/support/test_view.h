// Private state of a SOCKET that no call shows, read by tests that must wait
// for a step inside the object.
#pragma once

#include <cstdint>

#include "tesknet/socket.h"

namespace TESK {

struct TEST_VIEW {
    // Kind 1: the "port unreachable" code held for the next send, 0 for none.
    static std::int32_t REFUSAL_HELD(const SOCKET& object) { return object.refusal_held.load(); }
};

}  // namespace TESK
