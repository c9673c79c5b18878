// HTTP_REPLY_READER: the parser fed from a connection, one bounded wait at a
// time, through one buffer it reuses.

#include <cstdint>
#include <string>

#include "tesknet/http.h"
#include "tesknet/socket.h"

namespace TESK {

namespace {

// The most taken out of the connection at once, and so about all the reader
// holds of the body.
constexpr std::size_t BUFFER_BYTES = 64 * 1024;

// The zeros go first and then a bare point: 2.500000 becomes 2.5, and 30.000000 becomes "30." and
// then 30. The point stops the trimming, so the zero of 30 itself stays.
std::string SECONDS_TEXT(double seconds) {
    std::string text = std::to_string(seconds);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.ends_with(".")) text.pop_back();
    return text + " s";
}

}  // namespace

HTTP_REPLY_READER::HTTP_REPLY_READER(SOCKET& connection, const HTTP_LIMITS& limits,
                                     std::int32_t head_request)
    : connection_(connection), parser_(limits, head_request), buffer_(BUFFER_BYTES) {}

// Body bytes that arrived together with the head stay in the buffer, so READ_BODY must be called
// on the same reader.
HTTP_ERROR HTTP_REPLY_READER::READ_HEAD(double timeout_seconds) {
    return PUMP(HTTP_BODY_SINK(), timeout_seconds, HTTP_PROGRESS(), true);
}

HTTP_ERROR HTTP_REPLY_READER::READ_BODY(const HTTP_BODY_SINK& sink, double timeout_seconds,
                                        const HTTP_PROGRESS& progress) {
    return PUMP(sink, timeout_seconds, progress, false);
}

// Alternates between feeding the parser and refilling the buffer until the parser reaches the
// wanted state. error_ outlasts the call, so a later call after a failure returns the same error
// without reading.
HTTP_ERROR HTTP_REPLY_READER::PUMP(const HTTP_BODY_SINK& sink, double timeout_seconds,
                                   const HTTP_PROGRESS& progress, bool head_only) {
    while (error_ == HTTP_OK) {
        const HTTP_PARSE state = parser_.STATE();
        if (state == HTTP_PARSE_FAILED) {
            error_ = parser_.FAILURE();
            cause_ = parser_.CAUSE();
            break;
        }
        if (state == HTTP_PARSE_DONE || (head_only && state == HTTP_PARSE_BODY)) break;
        // FEED may take less than it is offered, so start_ moves by its result and the state is
        // looked at again before more is fed.
        if (start_ < end_) {
            const std::uint64_t before = parser_.BODY_BYTES();
            start_ += parser_.FEED(buffer_.data() + start_, end_ - start_, sink);
            if (progress && parser_.BODY_BYTES() != before) {
                progress(parser_.BODY_BYTES(), parser_.BODY_LENGTH());
            }
            continue;
        }
        // Reached only when the buffer is used up, so nothing unparsed is overwritten. The
        // time-out applies to each wait, not to the whole transfer.
        const std::int32_t taken = connection_.GET_SOME(
            buffer_.data(), static_cast<std::int32_t>(buffer_.size()), timeout_seconds);
        if (taken > 0) {
            start_ = 0;
            end_ = static_cast<std::size_t>(taken);
        } else if (taken == 0) {
            error_ = HTTP_ERROR_TIMEOUT;
            cause_ = "no byte from the server for " + SECONDS_TEXT(timeout_seconds) +
                     (state == HTTP_PARSE_HEAD ? " while waiting for the reply's head"
                                               : " in the middle of the body");
        } else {
            // END decides whether the close completes the reply or cuts it short, and the next
            // turn of the loop picks up the outcome.
            parser_.END();
        }
    }
    return error_;
}

}  // namespace TESK
