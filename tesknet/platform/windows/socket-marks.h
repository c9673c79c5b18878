// What the Windows layer remembers about a socket between calls, until the
// socket is closed. Thread-safe; the common case, no mark at all, takes no
// lock.
//
// - Shut: SHUTDOWN_BOTH was called. Winsock cannot shut a listener down, and
//   a cancel reaches only operations already started; every wait and accept
//   of the layer looks at this mark, so that a shut socket ends them as a
//   shutdown does on POSIX.
// - Refused: a datagram socket with a peer was told "port unreachable".
//   Winsock reports that to a receive; POSIX leaves it for the next send, and
//   so does the layer: the receive holds it here and the next send takes it.
#pragma once

#include <winsock2.h>

namespace TESK::PLATFORM::WINDOWS {

void MARK_SHUT(::SOCKET socket);
bool IS_SHUT(::SOCKET socket);

void HOLD_REFUSAL(::SOCKET socket);
// True, once, when a refusal was held for the socket.
bool TAKE_REFUSAL(::SOCKET socket);

// Drops every mark; called before the socket is closed, since its value may
// be handed out again at once.
void FORGET_MARKS(::SOCKET socket);

}  // namespace TESK::PLATFORM::WINDOWS
