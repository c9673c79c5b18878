// HTTP_REPLY_PARSER at the end of each field and of each head: the fields
// that frame the body (Content-Length, Transfer-Encoding), the 1xx replies
// that are dropped, and which body follows.

#include <cstdint>
#include <limits>
#include <string>

#include "tesknet/http.h"
#include "tesknet/http/ascii.h"
#include "tesknet/http/parser-states.h"

namespace TESK {

using namespace HTTP_ASCII;

namespace {

// Decides at the end of a head how the body is delimited, and refuses heads that leave this in
// doubt. STEP calls END_FIELD after each field line and END_HEAD after the blank line: the first
// takes in Content-Length as it passes, the second reads Transfer-Encoding from the stored fields.
// The outcome is left in state_, at_ and left_, from which FEED goes on with a counted body,
// chunks or bytes up to the close.
constexpr std::int32_t SWITCHING_PROTOCOLS = 101;
constexpr std::int32_t NO_CONTENT = 204;
constexpr std::int32_t NOT_MODIFIED = 304;

// The codings of every Transfer-Encoding field, in order, without the empty
// list elements. false when a coding is not a token (or carries parameters).
bool CODINGS(const HTTP_REPLY& reply, std::vector<std::string>& codings) {
    for (const std::string& value : reply.FIELDS("Transfer-Encoding")) {
        std::size_t from = 0;
        while (from <= value.size()) {
            std::size_t comma = value.find(',', from);
            if (comma == std::string::npos) comma = value.size();
            const std::string coding = TRIMMED(value.substr(from, comma - from));
            if (!coding.empty()) {
                if (!IS_TOKEN(coding)) return false;
                codings.push_back(LOWER(coding));
            }
            from = comma + 1;
        }
    }
    return true;
}

}  // namespace

bool HTTP_REPLY_PARSER::SET_CONTENT_LENGTH(const std::string& value) {
    // A second field is refused even when it repeats the same number.
    if (content_length_ >= 0) return REFUSE("Content-Length given twice");
    if (value.empty()) return REFUSE("empty Content-Length");
    std::uint64_t length = 0;
    for (const char c : value) {
        if (!IS_DIGIT(c)) return REFUSE("Content-Length \"" + value + "\" is not a number");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        const auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // Tested before the multiplication, which could otherwise overflow: after
        // 922337203685477580 a digit 7 still fits, giving 2^63-1, and an 8 is refused.
        if (length > (most - digit) / 10) return REFUSE("Content-Length beyond 2^63-1");
        length = length * 10 + digit;
    }
    content_length_ = static_cast<std::int64_t>(length);
    return true;
}

bool HTTP_REPLY_PARSER::END_FIELD() {
    // START_STATUS does not reset this count, so the fields of interim replies and trailers share
    // one limit with the final head.
    if (++field_count_ > limits_.field_count) {
        return REFUSE("more than " + std::to_string(limits_.field_count) + " header fields");
    }
    const std::size_t last = value_.find_last_not_of(" \t");
    value_.erase(last == std::string::npos ? 0 : last + 1);
    // Trailers are checked and counted, then dropped.
    if (in_trailer_) return true;
    // Trailers have already returned, so a Content-Length among them cannot change the framing.
    if (SAME_IGNORING_CASE(name_, "Content-Length") && !SET_CONTENT_LENGTH(value_)) return false;
    reply_.fields.push_back(HTTP_FIELD{name_, value_});
    return true;
}

bool HTTP_REPLY_PARSER::END_HEAD() {
    // The blank line after the trailers ends the whole reply.
    if (in_trailer_) {
        state_ = HTTP_PARSE_DONE;
        return true;
    }
    if (reply_.status == SWITCHING_PROTOCOLS) {
        return REFUSE("101 Switching Protocols, which no request of this client asks for");
    }
    // state_ stays at the head, so FEED goes straight on to the next status line.
    if (reply_.status < 200) {
        START_STATUS();
        return true;
    }
    std::vector<std::string> codings;
    const bool coded = reply_.HAS_FIELD("Transfer-Encoding");
    if (!CODINGS(reply_, codings)) return REFUSE("malformed Transfer-Encoding");
    if (coded && codings.empty()) return REFUSE("empty Transfer-Encoding");
    for (std::size_t i = 0; i < codings.size(); ++i) {
        if (codings[i] != "chunked") {
            return REFUSE("transfer coding \"" + codings[i] + "\" is not supported");
        }
        // Only a single chunked passes; "chunked, chunked" fails at i = 1.
        if (i > 0) return REFUSE("chunked given more than once in Transfer-Encoding");
    }
    if (coded && content_length_ >= 0) {
        return REFUSE("both Content-Length and Transfer-Encoding, which frame the body twice");
    }

    state_ = HTTP_PARSE_BODY;
    // Tested before the framing fields, because these replies carry no body even when a length is
    // given.
    if (head_request_ || reply_.status == NO_CONTENT || reply_.status == NOT_MODIFIED) {
        body_length_ = 0;
        state_ = HTTP_PARSE_DONE;
    } else if (coded) {
        // The chunk size is built up in left_ digit by digit, so it must start at 0.
        left_ = 0;
        at_ = AT::CHUNK_SIZE_FIRST;
    } else if (content_length_ >= 0) {
        body_length_ = content_length_;
        left_ = static_cast<std::uint64_t>(content_length_);
        at_ = AT::BODY_LENGTH;
        // No body byte will come to end an empty body, so it is done at once.
        if (left_ == 0) state_ = HTTP_PARSE_DONE;
    } else {
        at_ = AT::BODY_TO_END;
    }
    return true;
}

}  // namespace TESK
