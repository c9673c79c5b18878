// System error codes and their texts.
#include <cerrno>
#include <cstring>

#include "tesknet/platform/platform.h"

namespace TESK::PLATFORM {
namespace {

// strerror_r comes in two forms; each overload reads one of them.
[[maybe_unused]] const char* MESSAGE_OF(int result, const char* buffer) {
    // The form returning int writes its text into the buffer; a failed call gives an empty text.
    return result == 0 ? buffer : "";
}
// The form returning a pointer may point to a text outside the buffer, so only the pointer counts.
[[maybe_unused]] const char* MESSAGE_OF(const char* result, const char*) {
    return result;
}

}  // namespace

std::int32_t LAST_ERROR() {
    return errno;
}

void SET_LAST_ERROR(std::int32_t code) {
    errno = code;
}

void SET_TIMED_OUT() {
    errno = ETIMEDOUT;
}

FAILURE FAILURE_KIND(std::int32_t code) {
    switch (code) {
        case ECONNREFUSED:
            return FAILURE::REFUSED;
        case ETIMEDOUT:
            return FAILURE::TIMED_OUT;
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETDOWN:
            return FAILURE::UNREACHABLE;
        case ECONNRESET:
        // Sending on a connection already broken gives EPIPE, which callers see as the same kind
        // as ECONNRESET.
        case EPIPE:
            return FAILURE::RESET;
        case EADDRINUSE:
            return FAILURE::ADDRESS_IN_USE;
        default:
            return FAILURE::OTHER;
    }
}

std::string ERROR_MESSAGE(std::int32_t code) {
    if (code == 0) return {};
    char buffer[256] = {};
    // The return type of strerror_r picks the overload at compile time. The text is copied into
    // the returned string before `buffer` goes away.
    return MESSAGE_OF(::strerror_r(code, buffer, sizeof(buffer)), buffer);
}

}  // namespace TESK::PLATFORM
