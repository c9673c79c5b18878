// Start-up of the platform's socket library, once per process before main.
#include "tesknet/net/startup.h"

#include "tesknet/net.h"
#include "tesknet/platform/platform.h"

namespace TESK {

void NETWORK_STARTUP() {
    PLATFORM::START_PLATFORM();
}

void KEEP_NETWORK_STARTUP() {}

namespace {

[[maybe_unused]] const bool network_started = (NETWORK_STARTUP(), true);

}  // namespace

}  // namespace TESK
