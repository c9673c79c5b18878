// The message of each result code.
#include <array>

#include "tesknet/net.h"
#include "tesknet/version.h"

namespace TESK {

// Looks the message up by using the code as the index, so the table's order is part of its
// meaning: a message inserted in the middle would shift the text of later codes.
std::string ERROR_TEXT(std::int32_t code) {
    static constexpr std::array<const char*, 9> messages = {
        "No error",
        "Failed initialization",
        "Failed to resolve host",
        "Failed connection",
        "Failed to reuse socket",
        "Failed to bind socket",
        "Failed listening",
        TESKNET_HAS_TLS ? "TLS handshake failed" : "TLS is not built in",
        "TLS certificate not trusted or not for this host",
    };
    // Codes outside 0 to 8 give an empty string.
    if (code < 0 || code >= static_cast<std::int32_t>(messages.size())) return {};
    return messages[static_cast<std::size_t>(code)];
}

}  // namespace TESK
