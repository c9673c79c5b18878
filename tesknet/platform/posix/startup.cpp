// POSIX sockets are ready at process start, and standard output never
// translates line ends: there is nothing to ask for and nothing to give back.
#include "tesknet/platform/platform.h"

namespace TESK::PLATFORM {

bool START_PLATFORM() {
    return true;
}

}  // namespace TESK::PLATFORM
