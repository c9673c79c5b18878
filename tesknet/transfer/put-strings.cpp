// The string-array PUT: each string as a 32-bit little-endian length and its
// bytes.
#include <limits>

#include "tesknet/socket.h"
#include "tesknet/transfer/string-timeout.h"

namespace TESK {

std::int32_t SOCKET::PUT(const std::string* strings, const std::int32_t& elems,
                         std::int32_t timeout) {
    if (IS_CLOSED()) return 0;
    const std::int32_t count = elems;
    for (std::int32_t i = 0; i < count; ++i) {
        const std::string& text = strings[i];
        if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            return 0;
        }
        TRANSFER::STRING_BUDGET budget(timeout);
        const auto length = static_cast<std::int32_t>(text.size());
        const std::int32_t one = 1;
        if (!PUT(&length, one, budget.PASS_ON())) return 0;
        if (!budget.SPEND()) return 0;
        if (!PUT(reinterpret_cast<const std::uint8_t*>(text.data()), length, budget.PASS_ON())) {
            return 0;
        }
        if (!budget.SPEND()) return 0;
    }
    return -1;
}

}  // namespace TESK
