// GET_UNTIL and GET_LINE: text up to a delimiter, read by looking ahead and
// then removing what was consumed.
#include <algorithm>
#include <cmath>

#include "tesknet/socket.h"

namespace TESK {

namespace {

// The look-ahead starts small, since a line is usually short, and doubles
// while no delimiter turns up, up to LOOK_AHEAD_MOST: so a call copies out of
// the receive buffer at most about twice what it returns plus one step,
// however large the backlog behind it.
constexpr std::int32_t LOOK_AHEAD_FIRST = 256;
constexpr std::int32_t LOOK_AHEAD_MOST = 64 * 1024;

}  // namespace

// Each pass appends what the look-ahead really copied (under a receive limit
// that can be less than it asked for) and searches only the bytes that can
// hold a new match: the last d - 1 bytes of before and the new ones. That
// finds the same first match as searching the whole result, in linear time.
// A pass that took a whole step with more buffered behind it goes straight
// on; the 1 ms poll comes only while there is nothing (or, under the limit,
// no budget) to take.
std::string SOCKET::GET_UNTIL(const std::string& delimiter) {
    const std::size_t d = delimiter.size();
    std::string result;
    std::int32_t step = LOOK_AHEAD_FIRST;
    std::uint32_t news = NEWS();
    while (true) {
        const std::int32_t available = AVAILABLE();
        if (available > 0) {
            const std::int32_t n = std::min(available, step);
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
            step = std::min(2 * step, LOOK_AHEAD_MOST);
            if (copied == n && n < available) continue;
        }
        if (IS_CLOSED() && AVAILABLE() == 0) return result;
        AWAIT_BYTES(news, INFINITY);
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
