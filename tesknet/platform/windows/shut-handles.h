// The sockets that SHUTDOWN_BOTH has shut down and that are not closed yet.
// Winsock cannot shut a listener down, and a cancel reaches only operations
// already started; every wait and accept of the Windows layer looks here, so
// that a shut handle ends them as a shutdown does on POSIX. Thread-safe.
#pragma once

#include <winsock2.h>

namespace TESK::PLATFORM::WINDOWS {

void MARK_SHUT(::SOCKET socket);
// Called before the socket is closed, since its value may then be reused.
void FORGET_SHUT(::SOCKET socket);
bool IS_SHUT(::SOCKET socket);

}  // namespace TESK::PLATFORM::WINDOWS
