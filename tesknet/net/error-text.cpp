// The message of each result code.
#include <array>

#include "tesknet/net.h"

namespace TESK {

std::string ERROR_TEXT(std::int32_t code) {
    static constexpr std::array<const char*, 7> messages = {
        "No error",          "Failed initialization",  "Failed to resolve host",
        "Failed connection", "Failed to reuse socket", "Failed to bind socket",
        "Failed listening",
    };
    if (code < 0 || code >= static_cast<std::int32_t>(messages.size())) return {};
    return messages[static_cast<std::size_t>(code)];
}

}  // namespace TESK
