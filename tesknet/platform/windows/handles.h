// What the Windows files of the platform layer share: the mapping between the
// library's 32-bit handles and Winsock's SOCKET values, and the start-up of
// Winsock that every call creating a socket or asking the resolver makes sure
// of first.
#pragma once

#include <winsock2.h>

#include <cstdint>

namespace TESK::PLATFORM::WINDOWS {

// Winsock's socket values are kernel handles, which fit in 32 bits on 64-bit
// Windows; INVALID_SOCKET becomes -1 and -1 becomes INVALID_SOCKET.
inline std::int32_t FROM_SOCKET(::SOCKET socket) {
    if (socket == INVALID_SOCKET) return -1;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(socket));
}

inline ::SOCKET TO_SOCKET(std::int32_t fd) {
    if (fd == -1) return INVALID_SOCKET;
    return static_cast<::SOCKET>(static_cast<std::uint32_t>(fd));
}

// Starts Winsock 2.2 on the first call; the later ones only report whether
// that worked.
bool NETWORK_STARTED();

}  // namespace TESK::PLATFORM::WINDOWS
