// PUT_LINE and PUT_TEXT: text that always goes whole and in one piece,
// waiting under a send limit until every byte is queued.
#include <limits>

#include "tesknet/socket.h"

namespace TESK {

std::int32_t SOCKET::PUT_LINE(const std::string& text) {
    SCOPED_LOCK put(outbound.put_mutex);
    return PUT_LINE_HELD(text);
}

// The text and its CR LF are one append, so that without a limit they are
// queued together or not at all.
std::int32_t SOCKET::PUT_LINE_HELD(const std::string& text) {
    const std::string line = text + "\r\n";
    return PUT_ALL(line.data(), static_cast<std::int64_t>(line.size()), 1, 0);
}

std::int32_t SOCKET::PUT_TEXT(const std::string& text) {
    return PUT_TEXT(std::string_view(text));
}

// A text beyond 2 GiB cannot be counted in one typed put and queues nothing.
std::int32_t SOCKET::PUT_TEXT(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return 0;
    if (text.empty() || IS_CLOSED()) return -1;
    const auto count = static_cast<std::int32_t>(text.size());
    return PUT(reinterpret_cast<const std::uint8_t*>(text.data()), count, 0);
}

}  // namespace TESK
