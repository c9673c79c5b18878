// HTTP_REPLY_PARSER: the reply's grammar as a state machine, one byte at a
// time for the head and the chunk framing, whole runs at a time for body
// bytes. Nothing in it waits or allocates beyond the head it keeps.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "tesknet/http.h"
#include "tesknet/http/ascii.h"
#include "tesknet/http/parser-states.h"

namespace TESK {

using namespace HTTP_ASCII;

namespace {

// Turns the reply's bytes into a head and runs of body bytes, keeping its place in at_ so that the
// input may be cut anywhere. FEED passes body runs to the sink through TAKE_BODY and other bytes
// to STEP, which calls END_FIELD and END_HEAD as lines finish. Failures go through REFUSE, and
// FEED takes nothing more once state_ is done or failed. left_ is shared: the chunk size line
// builds it and the body runs count it down. When the connection closes, the caller must call END
// to settle whether the reply was complete.
constexpr char VERSION_PREFIX[] = "HTTP/";
constexpr std::uint64_t MOST_LENGTH =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Quotes printable ASCII and writes the rest, space included, as hex, so that a CR shows as 0x0d
// and the cause stays on one line.
std::string SHOWN(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > ' ' && byte < 127) return std::string("'") + c + "'";
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", byte);
    return text;
}

// Gives -1 for anything but a hex digit, which STEP takes as the end of the number.
int HEX_VALUE(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

HTTP_REPLY_PARSER::HTTP_REPLY_PARSER(const HTTP_LIMITS& limits, std::int32_t head_request)
    : limits_(limits), head_request_(head_request != 0), at_(AT::VERSION_TEXT) {}

// Clears what belongs to one reply, for the status line after an interim one. header_bytes_ and
// field_count_ keep running, so a long series of interim replies still meets the limits.
void HTTP_REPLY_PARSER::START_STATUS() {
    reply_ = HTTP_REPLY();
    content_length_ = -1;
    at_ = AT::VERSION_TEXT;
    digits_ = 0;
}

// The false it returns lets a step fail in one return statement, and the state it sets keeps FEED
// from going on.
bool HTTP_REPLY_PARSER::REFUSE(const std::string& cause, HTTP_ERROR error) {
    state_ = HTTP_PARSE_FAILED;
    error_ = error;
    cause_ = cause;
    return false;
}

// Returns the number of bytes taken, which may be less than size: it stops after the head, at the
// end of the reply and on a refusal. The caller offers the remainder again.
std::size_t HTTP_REPLY_PARSER::FEED(const char* data, std::size_t size,
                                    const HTTP_BODY_SINK& sink) {
    std::size_t at = 0;
    while (at < size && (state_ == HTTP_PARSE_HEAD || state_ == HTTP_PARSE_BODY)) {
        const std::size_t rest = size - at;
        if (at_ == AT::BODY_TO_END || at_ == AT::BODY_LENGTH || at_ == AT::CHUNK_DATA) {
            std::size_t run = rest;
            // A counted run ends where the body or chunk does: with left_ at 10 and 64 bytes
            // offered, 10 go to the sink and the other 54 are not treated as part of it.
            if (at_ != AT::BODY_TO_END)
                run = static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest));
            if (!TAKE_BODY(data + at, run, sink)) return at + run;
            at += run;
            bytes_fed_ += run;
            // Without a length there is nothing to count down; only END can complete this body.
            if (at_ == AT::BODY_TO_END) continue;
            left_ -= run;
            if (left_ > 0) continue;
            if (at_ == AT::BODY_LENGTH) {
                state_ = HTTP_PARSE_DONE;
            } else {
                at_ = AT::CHUNK_DATA_CR;
            }
            continue;
        }
        // Noted before STEP, which may change state_ through END_HEAD.
        const bool in_head = state_ == HTTP_PARSE_HEAD;
        const bool stepped = STEP(data[at]);
        ++at;
        ++bytes_fed_;
        if (!stepped) return at;
        // The head just ended: stop, so that the caller sees it before the body.
        if (in_head && state_ != HTTP_PARSE_HEAD) return at;
    }
    return at;
}

// Counts the run before offering it, so body_bytes_ includes a run the sink refuses. Without a
// sink the body is counted and dropped.
bool HTTP_REPLY_PARSER::TAKE_BODY(const char* data, std::size_t size, const HTTP_BODY_SINK& sink) {
    if (size == 0) return true;
    body_bytes_ += size;
    if (sink && sink(data, size) == 0) {
        return REFUSE("the body's receiver stopped taking it", HTTP_ERROR_SINK);
    }
    return true;
}

// The close is a proper end only for a body that runs up to it. At other points it means a reply
// cut short, reported as HTTP_ERROR_CLOSED; a reply already done or failed keeps its state.
void HTTP_REPLY_PARSER::END() {
    if (state_ == HTTP_PARSE_DONE || state_ == HTTP_PARSE_FAILED) return;
    if (at_ == AT::BODY_TO_END) {
        state_ = HTTP_PARSE_DONE;
        return;
    }
    if (state_ == HTTP_PARSE_HEAD) {
        REFUSE(bytes_fed_ == 0 ? "the server closed the connection without a reply"
                               : "the connection ended inside the reply's head",
               HTTP_ERROR_CLOSED);
        return;
    }
    if (at_ == AT::BODY_LENGTH) {
        REFUSE("the connection ended after " + std::to_string(body_bytes_) + " of " +
                   std::to_string(body_length_) + " body bytes",
               HTTP_ERROR_CLOSED);
        return;
    }
    REFUSE("the connection ended inside the chunked body, after " + std::to_string(body_bytes_) +
               " body bytes",
           HTTP_ERROR_CLOSED);
}

// FEED counts a byte after STEP returns, so this is the offending byte's offset from 0: a wrong
// first byte gives "(byte 0)".
std::string HTTP_REPLY_PARSER::WHERE() const {
    return " (byte " + std::to_string(bytes_fed_) + ")";
}

// Bytes of status lines, fields and trailers count against the head limit.
bool HTTP_REPLY_PARSER::HEAD_BYTE() {
    if (++header_bytes_ <= limits_.header_bytes) return true;
    return REFUSE("the reply's head is longer than " + std::to_string(limits_.header_bytes) +
                  " bytes");
}

// Handles one byte outside the body runs and returns false only through a refusal. The range
// checks compare AT values by order, so a new state must be placed in the right group of the enum.
bool HTTP_REPLY_PARSER::STEP(char c) {
    const bool head_part = at_ <= AT::HEAD_LF;
    if (head_part && !HEAD_BYTE()) return false;
    // Extensions are dropped as they are read, so this count is what bounds a line that never
    // ends. It covers one line, as CHUNK_SIZE_LF sets it back to 0.
    if (at_ >= AT::CHUNK_SIZE_FIRST && at_ <= AT::CHUNK_SIZE_LF &&
        ++chunk_line_bytes_ > limits_.header_bytes) {
        return REFUSE("a chunk size line longer than " + std::to_string(limits_.header_bytes) +
                      " bytes");
    }
    switch (at_) {
        case AT::VERSION_TEXT:
            if (c != VERSION_PREFIX[digits_]) {
                return REFUSE("malformed status line: it does not start with \"HTTP/\"" + WHERE());
            }
            // digits_ is the index into the prefix, and 5 is the prefix's length without its
            // closing NUL.
            if (++digits_ == 5) at_ = AT::MAJOR;
            return true;
        case AT::MAJOR:
            if (c != '1') return REFUSE("not an HTTP/1 reply: version " + SHOWN(c) + WHERE());
            reply_.version_major = 1;
            at_ = AT::DOT;
            return true;
        case AT::DOT:
            if (c != '.')
                return REFUSE("malformed version: " + SHOWN(c) + " after the major" + WHERE());
            at_ = AT::MINOR;
            return true;
        case AT::MINOR:
            if (!IS_DIGIT(c)) return REFUSE("malformed version: minor " + SHOWN(c) + WHERE());
            reply_.version_minor = c - '0';
            at_ = AT::VERSION_BLANK;
            return true;
        case AT::VERSION_BLANK:
            if (c != ' ')
                return REFUSE("malformed status line: " + SHOWN(c) + " after the version" +
                              WHERE());
            at_ = AT::CODE;
            // digits_ still holds 5 from the prefix; the first-digit test and the count to three
            // both need it at 0.
            digits_ = 0;
            return true;
        case AT::CODE:
            // The first digit is held to 1 to 5, so codes run from 100 to 599 and END_HEAD can
            // take whatever is below 200 as interim.
            if (!IS_DIGIT(c) || (digits_ == 0 && (c < '1' || c > '5'))) {
                return REFUSE("malformed status code: " + SHOWN(c) + WHERE());
            }
            reply_.status = reply_.status * 10 + (c - '0');
            if (++digits_ == 3) at_ = AT::CODE_END;
            return true;
        case AT::CODE_END:
            if (c == ' ') {
                at_ = AT::REASON;
                return true;
            }
            // A status line may end right after the code, without the blank and the reason.
            if (c == '\r') {
                at_ = AT::STATUS_LF;
                return true;
            }
            return REFUSE("malformed status code: " + SHOWN(c) + " after three digits" + WHERE());
        case AT::REASON:
            if (c == '\r') {
                at_ = AT::STATUS_LF;
                return true;
            }
            if (!IS_FIELD_BYTE(c))
                return REFUSE("control byte " + SHOWN(c) + " in the reason" + WHERE());
            reply_.reason += c;
            return true;
        case AT::STATUS_LF:
            if (c != '\n') return REFUSE("bare CR in the status line" + WHERE());
            at_ = AT::FIELD_START;
            return true;
        case AT::FIELD_START:
            if (c == '\r') {
                at_ = AT::HEAD_LF;
                return true;
            }
            // Such a line would continue the field before it, which END_FIELD has already stored
            // or dropped.
            if (c == ' ' || c == '\t') return REFUSE("folded field line (obsolete)" + WHERE());
            if (!IS_TOKEN(c)) return REFUSE("field name starts with " + SHOWN(c) + WHERE());
            name_.assign(1, c);
            value_.clear();
            at_ = AT::NAME;
            return true;
        case AT::NAME:
            if (c == ':') {
                at_ = AT::VALUE_LEAD;
                return true;
            }
            if (!IS_TOKEN(c)) {
                return REFUSE(SHOWN(c) + " in the field name \"" + name_ + "\"" + WHERE());
            }
            name_ += c;
            return true;
        case AT::VALUE_LEAD:
            // Blanks before the value are skipped here, those inside it are kept by VALUE, and
            // those after it are cut by END_FIELD.
            if (c == ' ' || c == '\t') return true;
            [[fallthrough]];
        case AT::VALUE:
            if (c == '\r') {
                at_ = AT::FIELD_LF;
                return true;
            }
            if (!IS_FIELD_BYTE(c)) {
                return REFUSE("control byte " + SHOWN(c) + " in the field \"" + name_ + "\"" +
                              WHERE());
            }
            value_ += c;
            // Leaves VALUE_LEAD at the first kept byte; otherwise "a b" would lose its inner blank
            // and become "ab".
            at_ = AT::VALUE;
            return true;
        case AT::FIELD_LF:
            if (c != '\n') return REFUSE("bare CR in the field \"" + name_ + "\"" + WHERE());
            at_ = AT::FIELD_START;
            return END_FIELD();
        case AT::HEAD_LF:
            if (c != '\n') return REFUSE("bare CR at the end of the head" + WHERE());
            // END_HEAD chooses what follows, so no next state is set here.
            return END_HEAD();
        case AT::CHUNK_SIZE_FIRST:
        case AT::CHUNK_SIZE: {
            const int digit = HEX_VALUE(c);
            if (digit >= 0) {
                // Checked before the shift: the largest left_ let through is 2^59-1, and 16 times
                // that plus a digit of 15 is exactly 2^63-1.
                if (left_ > (MOST_LENGTH >> 4)) return REFUSE("chunk size beyond 2^63-1" + WHERE());
                // For "1a" left_ goes from 0 to 1 and then to 1 * 16 + 10 = 26.
                left_ = (left_ << 4) | static_cast<std::uint64_t>(digit);
                at_ = AT::CHUNK_SIZE;
                return true;
            }
            // At least one digit is required; after one, the byte is judged as what may follow the
            // number.
            if (at_ == AT::CHUNK_SIZE_FIRST)
                return REFUSE("chunk size starts with " + SHOWN(c) + WHERE());
            [[fallthrough]];
        }
        case AT::CHUNK_SIZE_BLANK:
        case AT::EXT_AFTER_VALUE:
            if (c == ' ' || c == '\t') {
                // After a blank no more digits are taken, so "1 0" is refused and not read as 16.
                if (at_ == AT::CHUNK_SIZE) at_ = AT::CHUNK_SIZE_BLANK;
                return true;
            }
            if (c == ';') {
                at_ = AT::EXT_NAME_START;
                return true;
            }
            if (c == '\r') {
                at_ = AT::CHUNK_SIZE_LF;
                return true;
            }
            return REFUSE(SHOWN(c) + " in a chunk size line" + WHERE());
        case AT::EXT_NAME_START:
            if (c == ' ' || c == '\t') return true;
            if (!IS_TOKEN(c))
                return REFUSE("chunk extension name starts with " + SHOWN(c) + WHERE());
            // Extension names and values are checked for form but not kept.
            at_ = AT::EXT_NAME;
            return true;
        case AT::EXT_NAME:
            if (IS_TOKEN(c)) return true;
            [[fallthrough]];
        case AT::EXT_AFTER_NAME:
            if (c == ' ' || c == '\t') {
                at_ = AT::EXT_AFTER_NAME;
                return true;
            }
            if (c == '=') {
                at_ = AT::EXT_VALUE_START;
                return true;
            }
            // A name may stand without a value. This byte belongs to what follows, so it is
            // stepped again there, where it is either taken or refused; the recursion goes no
            // deeper.
            at_ = AT::EXT_AFTER_VALUE;
            return STEP(c);
        case AT::EXT_VALUE_START:
            if (c == ' ' || c == '\t') return true;
            if (c == '"') {
                at_ = AT::EXT_QUOTED;
                return true;
            }
            if (!IS_TOKEN(c))
                return REFUSE("chunk extension value starts with " + SHOWN(c) + WHERE());
            at_ = AT::EXT_TOKEN;
            return true;
        case AT::EXT_TOKEN:
            if (IS_TOKEN(c)) return true;
            // The byte that ends the token is not part of it and is judged again in the next
            // state.
            at_ = AT::EXT_AFTER_VALUE;
            return STEP(c);
        case AT::EXT_QUOTED:
            if (c == '"') {
                at_ = AT::EXT_AFTER_VALUE;
                return true;
            }
            if (c == '\\') {
                at_ = AT::EXT_QUOTED_ESCAPE;
                return true;
            }
            if (!IS_FIELD_BYTE(c))
                return REFUSE("control byte " + SHOWN(c) + " in a chunk extension" + WHERE());
            return true;
        case AT::EXT_QUOTED_ESCAPE:
            if (!IS_FIELD_BYTE(c))
                return REFUSE("control byte " + SHOWN(c) + " in a chunk extension" + WHERE());
            // The escaped byte is passed over whatever it is, so an escaped quote does not close
            // the string.
            at_ = AT::EXT_QUOTED;
            return true;
        case AT::CHUNK_SIZE_LF:
            if (c != '\n') return REFUSE("bare CR in a chunk size line" + WHERE());
            chunk_line_bytes_ = 0;
            // A size of 0 marks the last chunk. The trailers run through the same states as the
            // head's fields, and in_trailer_ tells END_FIELD and END_HEAD to treat them
            // differently.
            if (left_ == 0) {
                in_trailer_ = true;
                at_ = AT::FIELD_START;
                return true;
            }
            at_ = AT::CHUNK_DATA;
            return true;
        case AT::CHUNK_DATA_CR:
            if (c != '\r') return REFUSE("chunk data longer than its size: " + SHOWN(c) + WHERE());
            at_ = AT::CHUNK_DATA_LF;
            return true;
        case AT::CHUNK_DATA_LF:
            if (c != '\n') return REFUSE("bare CR after chunk data" + WHERE());
            // FEED has counted left_ down to 0, so the next size is again built from nothing.
            at_ = AT::CHUNK_SIZE_FIRST;
            return true;
        // FEED takes these states in runs before it would call STEP; reaching them here is
        // reported as an internal error.
        case AT::BODY_LENGTH:
        case AT::BODY_TO_END:
        case AT::CHUNK_DATA:
            break;
    }
    return REFUSE("internal: body byte stepped");
}

}  // namespace TESK
