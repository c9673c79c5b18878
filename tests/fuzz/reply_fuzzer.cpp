// HTTP_REPLY_PARSER on arbitrary bytes cut into arbitrary pieces. Whatever
// the bytes, every call returns, the stream ends in DONE or FAILED, a failure
// has a one-line cause, the body never exceeds a declared length, and the
// result is the same as when the same bytes come in one piece.
//
// Input: one byte of settings (HEAD request, small limits), then pieces, each
// a one-byte length and that many bytes; the last piece takes what is left.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "tesknet/http.h"

namespace {

using TESK_FUZZ::INPUT;

struct OUTCOME {
    TESK::HTTP_PARSE state;
    TESK::HTTP_ERROR error;
    int status;
    std::size_t fields;
    std::string body;
    std::size_t taken;
};

OUTCOME RUN(const std::vector<std::string>& pieces, const TESK::HTTP_LIMITS& limits,
            bool head_request) {
    TESK::HTTP_REPLY_PARSER parser(limits, head_request ? -1 : 0);
    std::string body;
    const TESK::HTTP_BODY_SINK sink = [&](const char* data, std::size_t size) {
        TESK_REQUIRE(size > 0);
        body.append(data, size);
        return -1;
    };
    std::size_t taken_total = 0;
    for (const std::string& piece : pieces) {
        std::size_t from = 0;
        while (from < piece.size()) {
            const TESK::HTTP_PARSE before = parser.STATE();
            const std::size_t taken = parser.FEED(piece.data() + from, piece.size() - from, sink);
            TESK_REQUIRE(taken <= piece.size() - from);
            // A parser still reading takes at least one byte of what it is given.
            if (before == TESK::HTTP_PARSE_HEAD || before == TESK::HTTP_PARSE_BODY) {
                TESK_REQUIRE(taken > 0);
            } else {
                TESK_REQUIRE(taken == 0);
            }
            TESK_REQUIRE(parser.STATE() >= before);
            if (taken == 0) break;
            from += taken;
            taken_total += taken;
        }
    }
    parser.END();
    TESK_REQUIRE(parser.STATE() == TESK::HTTP_PARSE_DONE ||
                 parser.STATE() == TESK::HTTP_PARSE_FAILED);
    if (parser.STATE() == TESK::HTTP_PARSE_FAILED) {
        TESK_REQUIRE(parser.FAILURE() != TESK::HTTP_OK);
        TESK_REQUIRE(!parser.CAUSE().empty());
        TESK_REQUIRE(parser.CAUSE().find_first_of("\r\n") == std::string::npos);
    } else {
        TESK_REQUIRE(parser.FAILURE() == TESK::HTTP_OK);
        TESK_REQUIRE(parser.REPLY().status >= 200 && parser.REPLY().status <= 599);
        if (parser.BODY_LENGTH() >= 0) {
            TESK_REQUIRE(body.size() == static_cast<std::uint64_t>(parser.BODY_LENGTH()));
        }
    }
    if (parser.BODY_LENGTH() >= 0) {
        TESK_REQUIRE(body.size() <= static_cast<std::uint64_t>(parser.BODY_LENGTH()));
    }
    TESK_REQUIRE(parser.BODY_BYTES() == body.size());
    TESK_REQUIRE(body.size() <= taken_total);
    return OUTCOME{
        parser.STATE(), parser.FAILURE(), parser.REPLY().status, parser.REPLY().fields.size(),
        body,           taken_total};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    INPUT input(data, size);
    const std::uint8_t settings = input.BYTE();
    TESK::HTTP_LIMITS limits;
    if ((settings & 2) != 0) {
        limits.header_bytes = 64 + (settings >> 2);
        limits.field_count = 1 + (settings >> 5);
    }
    std::vector<std::string> pieces;
    std::string whole;
    while (!input.EMPTY()) {
        const std::size_t length = input.BYTE();
        pieces.push_back(length == 0 ? input.REST() : input.BYTES(length));
        whole += pieces.back();
    }
    const OUTCOME cut = RUN(pieces, limits, (settings & 1) != 0);
    const OUTCOME one = RUN({whole}, limits, (settings & 1) != 0);
    TESK_REQUIRE(cut.state == one.state);
    TESK_REQUIRE(cut.error == one.error);
    TESK_REQUIRE(cut.status == one.status);
    TESK_REQUIRE(cut.fields == one.fields);
    TESK_REQUIRE(cut.body == one.body);
    TESK_REQUIRE(cut.taken == one.taken);
    return 0;
}
