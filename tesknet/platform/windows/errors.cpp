// Winsock error codes and their texts.
#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include "tesknet/platform/platform.h"

namespace TESK::PLATFORM {

// Reads and sets the calling thread's Winsock error, sorts codes into FAILURE kinds and turns them
// into text. A code has to be read before another Winsock call on the same thread replaces it.
std::int32_t LAST_ERROR() {
    return ::WSAGetLastError();
}

void SET_LAST_ERROR(std::int32_t code) {
    ::WSASetLastError(code);
}

void SET_TIMED_OUT() {
    ::WSASetLastError(WSAETIMEDOUT);
}

FAILURE FAILURE_KIND(std::int32_t code) {
    switch (code) {
        case WSAECONNREFUSED:
            return FAILURE::REFUSED;
        case WSAETIMEDOUT:
            return FAILURE::TIMED_OUT;
        case WSAEHOSTUNREACH:
        case WSAENETUNREACH:
        case WSAENETDOWN:
            return FAILURE::UNREACHABLE;
        case WSAECONNRESET:
        case WSAECONNABORTED:
            return FAILURE::RESET;
        case WSAEADDRINUSE:
            return FAILURE::ADDRESS_IN_USE;
        default:
            return FAILURE::OTHER;
    }
}

std::string ERROR_MESSAGE(std::int32_t code) {
    if (code == 0) return {};
    char buffer[512] = {};
    // Ignoring inserts leaves placeholders such as %1 as they are, since no arguments are passed
    // to fill them.
    const DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                         static_cast<DWORD>(code), 0, buffer, sizeof(buffer), nullptr);
    std::string text(buffer, length);
    // System texts usually end in a full stop and a line break.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == '.')) {
        text.pop_back();
    }
    // A code the system has no text for gives length 0, so 99999 would read "error 99999".
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

}  // namespace TESK::PLATFORM
