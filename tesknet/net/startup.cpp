// Start-up of the platform's socket library, once per process before main.
#include "tesknet/net/startup.h"

#include "tesknet/net.h"

namespace TESK {

// POSIX sockets are ready at process start; there is nothing to ask for and
// nothing to clean up at exit.
void NETWORK_STARTUP() {}

void KEEP_NETWORK_STARTUP() {}

namespace {

[[maybe_unused]] const bool network_started = (NETWORK_STARTUP(), true);

}  // namespace

}  // namespace TESK
