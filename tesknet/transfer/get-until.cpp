// GET_UNTIL and GET_LINE: text up to a delimiter, read by looking ahead and
// then removing what was consumed.
#include "tesknet/socket.h"

namespace TESK {

// Each pass appends what the look-ahead really copied (under a receive limit
// that can be less than is buffered) and searches only the bytes that can
// hold a new match: the last d - 1 bytes of before and the new ones. That
// finds the same first match as searching the whole result, in linear time.
std::string SOCKET::GET_UNTIL(const std::string& delimiter) {
    const std::size_t d = delimiter.size();
    std::string result;
    // Stale from the start, so that an unpaced first pass looks at once.
    std::uint32_t news = NEWS() - 1;
    while (true) {
        AWAIT_NEWS(news);
        const std::int32_t n = AVAILABLE();
        if (n > 0) {
            const std::size_t p = result.size();
            result.resize(p + static_cast<std::size_t>(n));
            std::int32_t copied = n;
            GET(reinterpret_cast<std::uint8_t*>(result.data() + p), copied, -1, -1);
            result.resize(p + static_cast<std::size_t>(copied));
            if (copied > 0) {
                std::size_t consumed = static_cast<std::size_t>(copied);
                std::size_t match = std::string::npos;
                if (d > 0) match = result.find(delimiter, p >= d - 1 ? p - (d - 1) : 0);
                if (match != std::string::npos) {
                    result.resize(match + d);
                    consumed = match + d - p;
                }
                SKIP(static_cast<std::int32_t>(consumed));
                if (match != std::string::npos) return result;
            }
        }
        if (IS_CLOSED() && AVAILABLE() == 0) return result;
    }
}

std::string SOCKET::GET_LINE() {
    std::string line = GET_UNTIL("\r\n");
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
        line.resize(line.size() - 2);
    }
    return line;
}

}  // namespace TESK
