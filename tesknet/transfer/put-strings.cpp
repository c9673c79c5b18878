// The string-array PUT: each string as a 32-bit little-endian length and its
// bytes, the whole array in one piece on the wire.
#include <cstring>
#include <limits>
#include <string>

#include "tesknet/socket.h"

namespace TESK {

// A string with its length field is one element. Under a limit that it fits
// (the usual case) it is copied into one piece, so that it is started only
// when the bucket has room for all of it; a longer one goes as its length and
// then its bytes, finished once started. Without a limit both go at once.
std::int32_t SOCKET::PUT(const std::string* strings, const std::int32_t& elems,
                         std::int32_t timeout) {
    if (IS_CLOSED()) return 0;
    const std::int32_t count = elems;
    SCOPED_LOCK put(outbound.put_mutex);
    std::string piece;
    for (std::int32_t i = 0; i < count; ++i) {
        const std::string& text = strings[i];
        if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() - 4)) {
            return 0;
        }
        const auto length = static_cast<std::int32_t>(text.size());
        std::uint8_t field[4];
        for (int k = 0; k < 4; ++k) {
            field[k] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(length) >> (8 * k));
        }
        const std::int32_t limit = send_limit.load();
        if (limit > 0 && length + 4 <= limit) {
            piece.assign(reinterpret_cast<const char*>(field), 4);
            piece += text;
            if (!PUT_ALL(piece.data(), length + 4, length + 4, timeout)) return 0;
        } else {
            if (!PUT_ALL(field, 4, 4, timeout)) return 0;
            if (!PUT_ALL(text.data(), length, 1, 0)) return 0;
        }
    }
    return -1;
}

}  // namespace TESK
