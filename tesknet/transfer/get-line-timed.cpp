// The timed GET_LINE and GET_UNTIL: text up to a delimiter by a deadline,
// found by looking ahead in the receive buffer without taking anything, so
// that a time-out leaves every byte where it was.
#include <algorithm>

#include "tesknet/socket.h"
#include "tesknet/socket/deadline.h"
#include "tesknet/transfer/wait-for-buffered.h"

namespace TESK {
namespace {

// The look-ahead grows as in the untimed GET_UNTIL: small first, doubling
// while no delimiter turns up.
constexpr std::int32_t LOOK_AHEAD_FIRST = 256;
constexpr std::int32_t LOOK_AHEAD_MOST = 64 * 1024;

}  // namespace

void SOCKET::SET_LINE_LIMIT(std::int32_t bytes) {
    inbound.line_limit.store(std::max(0, bytes));
}

std::int32_t SOCKET::LINE_LIMIT() {
    return inbound.line_limit.load();
}

// Each pass copies only bytes not looked at yet, and searches only where a
// new match can be: the last d - 1 bytes looked at before and the new ones.
// With `discard`, what holds no delimiter is removed as it is searched (all
// but the last d - 1 bytes, which may start one), and `text` keeps only what
// is still buffered.
std::int32_t SOCKET::SCAN_FOR(const std::string& delimiter, std::string& text,
                              const DEADLINE& deadline, std::int64_t limit, bool discard) {
    const std::size_t d = delimiter.size();
    const auto keep = static_cast<std::size_t>(d > 0 ? d - 1 : 0);
    text.clear();
    std::int32_t step = LOOK_AHEAD_FIRST;
    std::uint32_t news = NEWS();
    for (;;) {
        const bool ended = handle.load() == -1;
        const std::int64_t available = AVAILABLE();
        const auto looked = static_cast<std::int64_t>(text.size());
        if (available > looked) {
            std::int64_t n = std::min<std::int64_t>(available - looked, step);
            if (limit > 0 && !discard) {
                n = std::min<std::int64_t>(n, limit + static_cast<std::int64_t>(d) - looked);
            }
            const std::size_t p = text.size();
            text.resize(p + static_cast<std::size_t>(n));
            PEEK_AT(looked, text.data() + p, static_cast<std::int32_t>(n));
            std::size_t match = std::string::npos;
            if (d > 0) match = text.find(delimiter, p >= keep ? p - keep : 0);
            if (match != std::string::npos) {
                // Within the limit: the copy stops at limit + d bytes.
                SKIP(static_cast<std::int32_t>(match + d));
                text.resize(match);
                return LINE_TAKEN;
            }
            if (discard && text.size() > keep) {
                SKIP(static_cast<std::int32_t>(text.size() - keep));
                text.erase(0, text.size() - keep);
            } else if (!discard && limit > 0 &&
                       static_cast<std::int64_t>(text.size()) >=
                           limit + static_cast<std::int64_t>(d)) {
                // Longer than the limit with no end: the bytes that may start
                // the delimiter stay buffered for the discard that follows.
                SKIP(static_cast<std::int32_t>(text.size() - keep));
                text.resize(static_cast<std::size_t>(limit));
                return LINE_TOO_LONG;
            }
            step = std::min(2 * step, LOOK_AHEAD_MOST);
            if (AVAILABLE() > static_cast<std::int64_t>(text.size())) continue;
        }
        // The stream has ended once the connection is gone (it goes only
        // after every byte it received is buffered) and nothing new is there.
        if (ended && AVAILABLE() == static_cast<std::int64_t>(text.size())) {
            if (text.empty()) return LINE_ENDED;
            SKIP(static_cast<std::int32_t>(text.size()));
            if (discard) return LINE_ENDED;
            return LINE_TAKEN;
        }
        const double left = deadline.LEFT();
        if (left <= 0) return LINE_TIMED_OUT;
        NEED_BUFFERED(static_cast<std::int64_t>(text.size()) + 1);
        AWAIT_BYTES(news, left);
    }
}

std::int32_t SOCKET::GET_UNTIL(const std::string& delimiter, std::string& result,
                               double timeout_seconds) {
    const DEADLINE deadline = DEADLINE::SECONDS(timeout_seconds);
    const TRANSFER::NEED_SCOPE need_scope(*this);
    std::string text;
    if (!inbound.discarding_until.empty()) {
        // The rest of an over-long text, up to and including its delimiter.
        const std::int32_t discarded = SCAN_FOR(inbound.discarding_until, text, deadline, 0, true);
        if (discarded == LINE_TIMED_OUT) return LINE_TIMED_OUT;
        inbound.discarding_until.clear();
        if (discarded == LINE_ENDED) return LINE_ENDED;
    }
    const std::int32_t outcome =
        SCAN_FOR(delimiter, text, deadline, inbound.line_limit.load(), false);
    if (outcome == LINE_TAKEN || outcome == LINE_TOO_LONG) result.swap(text);
    if (outcome == LINE_TOO_LONG) inbound.discarding_until = delimiter;
    return outcome;
}

std::int32_t SOCKET::GET_LINE(std::string& line, double timeout_seconds) {
    const std::int32_t outcome = GET_UNTIL("\n", line, timeout_seconds);
    if (outcome == LINE_TAKEN && !line.empty() && line.back() == '\r') line.pop_back();
    return outcome;
}

}  // namespace TESK
