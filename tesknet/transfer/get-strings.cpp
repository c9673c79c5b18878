// The string-array GET: reads the stream the string-array PUT writes, per
// string a 32-bit little-endian length and its bytes.
#include <algorithm>
#include <cmath>

#include "tesknet/socket.h"
#include "tesknet/transfer/string-timeout.h"
#include "tesknet/transfer/wait-for-buffered.h"

namespace TESK {
namespace {

// Appends the `length` bytes of one string to `text` as they arrive, so that
// its memory grows only with what has really been received. false when the
// object is closed with nothing buffered before the string is complete.
bool READ_STRING_BYTES(SOCKET& socket, std::string& text, std::int32_t length) {
    text.clear();
    std::uint32_t news = socket.NEWS();
    while (text.size() < static_cast<std::size_t>(length)) {
        const std::int32_t missing = length - static_cast<std::int32_t>(text.size());
        const std::int32_t n = std::min(missing, socket.AVAILABLE());
        if (n > 0) {
            const std::size_t old_size = text.size();
            text.resize(old_size + static_cast<std::size_t>(n));
            std::int32_t taken = n;
            socket.GET(reinterpret_cast<std::uint8_t*>(text.data() + old_size), taken, -1, 0);
            text.resize(old_size + static_cast<std::size_t>(taken));
            if (taken > 0) continue;
        }
        if (socket.IS_CLOSED() && socket.AVAILABLE() == 0) return false;
        // Into the buffer: the string grows only by what has arrived.
        socket.AWAIT_BYTES(news, INFINITY);
    }
    return true;
}

}  // namespace

std::int32_t SOCKET::GET(std::string* strings, const std::int32_t& elems, std::int32_t timeout,
                         std::int32_t peek) {
    const std::int32_t count = elems;
    if (peek != 0) return GET_STRINGS_PEEKING(strings, count, timeout);
    for (std::int32_t i = 0; i < count; ++i) {
        TRANSFER::STRING_BUDGET budget(timeout);
        std::int32_t length = 0;
        std::int32_t one = 1;
        if (GET(&length, one, budget.PASS_ON(), 0) == 0) return 0;
        if (!budget.SPEND() || length < 0) return 0;
        if (!READ_STRING_BYTES(*this, strings[i], length)) return 0;
        if (!budget.SPEND()) return 0;
    }
    return -1;
}

// Parses the strings at increasing offsets behind the first unread byte and
// leaves the stream unread. A length is awaited within the string's time-out;
// the bytes behind it until they are all buffered, or the object is closed
// with fewer buffered.
std::int32_t SOCKET::GET_STRINGS_PEEKING(std::string* strings, std::int32_t count,
                                         std::int32_t timeout) {
    std::int64_t offset = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        TRANSFER::STRING_BUDGET budget(timeout);
        std::int32_t length = 0;
        if (!TRANSFER::WAIT_FOR_BUFFERED(*this, offset + 4, budget.PASS_ON())) return 0;
        if (PEEK_AT(offset, &length, 4) != 4) return 0;
        offset += 4;
        if (!budget.SPEND() || length < 0) return 0;
        if (!TRANSFER::WAIT_FOR_BUFFERED(*this, offset + length, 0)) return 0;
        strings[i].resize(static_cast<std::size_t>(length));
        if (length > 0 && PEEK_AT(offset, strings[i].data(), length) != length) return 0;
        offset += length;
        if (!budget.SPEND()) return 0;
    }
    return -1;
}

}  // namespace TESK
