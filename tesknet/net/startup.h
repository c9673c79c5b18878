// Ties the start-up module into every program that uses the network layer.
#pragma once

namespace TESK {

// Does nothing. The entry points call it so that a static link always keeps
// the module whose static initialiser runs NETWORK_STARTUP before main.
void KEEP_NETWORK_STARTUP();

}  // namespace TESK
