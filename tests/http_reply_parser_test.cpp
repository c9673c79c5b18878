// HTTP_REPLY_PARSER on whole replies: what it accepts and what it refuses,
// each reply also fed one byte at a time and split at every position, which
// must give the same result.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tesknet/http.h"

namespace {

// Runs HTTP/1.x reply texts through TESK::HTTP_REPLY_PARSER and checks the state, error, fields
// and body that come out. PARSE drives one parser over one cutting of the text and copies what it
// reports into a PARSED; PARSE_EVERY_WAY repeats that for other cuttings and compares the outcomes
// with EXPECT_SAME. The tables of accepted and refused replies go through PARSE_EVERY_WAY, while
// the tests of limits, HEAD and huge lengths call PARSE with the stream left open. The last test
// drives a parser directly, because it needs a null sink and one that refuses.
struct PARSED {
    TESK::HTTP_PARSE state = TESK::HTTP_PARSE_HEAD;
    TESK::HTTP_ERROR error = TESK::HTTP_OK;
    std::string cause;
    TESK::HTTP_REPLY reply;
    std::string body;
    std::int64_t length = 0;
    std::size_t taken = 0;  // bytes the parser took
};

// Feeds `bytes` in pieces cut at `cuts` (ascending offsets), re-feeding what
// a call left untaken, and ends the stream when `ends` is true.
PARSED PARSE(const std::string& bytes, const std::vector<std::size_t>& cuts, bool ends = true,
             const TESK::HTTP_LIMITS& limits = TESK::HTTP_LIMITS(), bool head_request = false) {
    // The parser takes -1 for true and 0 for false. It has to be told that the request was HEAD,
    // since the reply text alone cannot show that no body follows.
    TESK::HTTP_REPLY_PARSER parser(limits, head_request ? -1 : 0);
    PARSED parsed;
    // Returning -1 accepts the bytes; 0 would fail the parse with HTTP_ERROR_SINK. Pieces are
    // appended, since one body may arrive over several calls.
    const TESK::HTTP_BODY_SINK sink = [&](const char* data, std::size_t size) {
        parsed.body.append(data, size);
        return -1;
    };
    std::size_t from = 0;
    std::vector<std::size_t> ends_at = cuts;
    // The full size is the last cut, so empty `cuts` means one single piece. Empty `bytes` leads
    // to no FEED call at all, only to END.
    ends_at.push_back(bytes.size());
    for (const std::size_t to : ends_at) {
        // FEED may take less than it is offered, so the piece is offered again from the first
        // untaken byte: with a cut at 10 and 4 bytes taken, the next call gets 6.
        while (from < to) {
            const std::size_t taken = parser.FEED(bytes.data() + from, to - from, sink);
            from += taken;
            parsed.taken += taken;
            // A finished or failed parser takes nothing, and without this the loop would never
            // end.
            if (taken == 0) break;
        }
        if (from < to) break;  // done or failed: the rest stays untaken
    }
    // A body that runs to the close becomes DONE only through this call. It is also made after a
    // failure, and the error found earlier must survive it.
    if (ends) parser.END();
    parsed.state = parser.STATE();
    parsed.error = parser.FAILURE();
    parsed.cause = parser.CAUSE();
    parsed.reply = parser.REPLY();
    parsed.length = parser.BODY_LENGTH();
    return parsed;
}

// Compares whether there is a cause, not its text, so the wording may depend on how the bytes were
// cut. Fields are compared by count alone.
void EXPECT_SAME(const PARSED& a, const PARSED& b) {
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.error, b.error);
    EXPECT_EQ(a.cause.empty(), b.cause.empty());
    EXPECT_EQ(a.reply.status, b.reply.status);
    EXPECT_EQ(a.body, b.body);
    EXPECT_EQ(a.reply.fields.size(), b.reply.fields.size());
}

// The same reply whole, byte by byte and cut once at every position.
PARSED PARSE_EVERY_WAY(const std::string& bytes, bool ends = true) {
    // The uncut parse is the reference and the return value: callers check it in detail, and
    // EXPECT_SAME extends those checks to the other cuttings. A reply of n bytes costs n + 1
    // parses, so the work grows with the square of its length.
    const PARSED whole = PARSE(bytes, {}, ends);
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < bytes.size(); ++i) every.push_back(i);
    {
        SCOPED_TRACE("one byte at a time");
        EXPECT_SAME(PARSE(bytes, every, ends), whole);
    }
    // Cuts run from 1 to the size less one, since 0 or the full size would give the uncut reply
    // again. An empty reply has no such cut and skips the loop.
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        SCOPED_TRACE("cut at " + std::to_string(i));
        EXPECT_SAME(PARSE(bytes, {i}, ends), whole);
    }
    return whole;
}

// One reply that must end in HTTP_PARSE_DONE. `length` is the declared Content-Length, -1 when the
// body is chunked or runs to the close, and 0 when the status rules a body out, whatever the
// fields say: the 204 row declares 5 and still expects 0.
struct ACCEPTED {
    std::string name, reply;
    int status;
    std::string body;
    std::int64_t length;  // BODY_LENGTH
};

TEST(HttpReplyParser, AcceptsAndFramesBodies) {
    // Chunk sizes are hexadecimal: 00b is 11, the length of "hello world", and 1a is 26, the
    // length of the alphabet. Rows with neither a length nor chunking, such as the obs-text one,
    // are finished only by the close. In the 1xx row both interim heads are passed over and the
    // status reported is the final 200.
    const std::vector<ACCEPTED> cases = {
        {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", 5},
        {"leading zeros", "HTTP/1.1 200 OK\r\nContent-Length: 003\r\n\r\nabc", 200, "abc", 3},
        {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "", 0},
        {"to the end", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nuntil\r\n\r\nclose", 200,
         "until\r\n\r\nclose", -1},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
         "A\r\n0123456789\r\n0\r\n\r\n",
         200, "hello0123456789", -1},
        {"chunked, sizes in either case and leading zeros",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n00b\r\nhello world\r\n"
         "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
         200, "hello worldabcdefghijklmnopqrstuvwxyz", -1},
        {"chunk extensions",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3;name=value\r\nabc\r\n2 ; a ; b = \"q\\\"uo;ted\" ;c\r\nde\r\n"
         "0;last\r\n\r\n",
         200, "abcde", -1},
        {"trailers dropped",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\nok\r\n0\r\nChecksum: 1234\r\nOther: x\r\n\r\n",
         200, "ok", -1},
        {"1xx skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
         200, "hi", 2},
        {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 204, "", 0},
        {"304 has no body", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", 304,
         "", 0},
        {"no reason", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nx", 200, "x", 1},
        {"empty reason", "HTTP/1.1 404 \r\nContent-Length: 1\r\n\r\nx", 404, "x", 1},
        {"bytes after a framed body are not part of it",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiEXTRA", 200, "hi", 2},
        {"blanks around values, empty value",
         "HTTP/1.1 200 OK\r\nA:\t x y \t\r\nB:\r\n"
         "Content-Length:  1  \r\n\r\nz",
         200, "z", 1},
        {"obs-text in reason and value", "HTTP/1.1 200 \xc3\x96K\r\nX: \xff\r\n\r\n", 200, "", -1},
    };
    for (const ACCEPTED& c : cases) {
        SCOPED_TRACE(c.name);
        const PARSED parsed = PARSE_EVERY_WAY(c.reply);
        EXPECT_EQ(parsed.state, TESK::HTTP_PARSE_DONE) << parsed.cause;
        EXPECT_EQ(parsed.reply.status, c.status);
        EXPECT_EQ(parsed.body, c.body);
        EXPECT_EQ(parsed.length, c.length);
    }
}

// Repeated fields stay apart and in order of arrival, so FIELDS returns both cookies. Names keep
// the spelling they came with, while lookups ignore case: "LOCATION" finds "location". The two
// blanks inside the reason must survive as well.
TEST(HttpReplyParser, KeepsStatusAndFieldsAsReceived) {
    const PARSED parsed = PARSE_EVERY_WAY(
        "HTTP/1.0 301 Moved  for good\r\nSet-Cookie: a=1\r\nlocation: /new\r\n"
        "SET-COOKIE: b=2\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(parsed.state, TESK::HTTP_PARSE_DONE) << parsed.cause;
    EXPECT_EQ(parsed.reply.version_major, 1);
    EXPECT_EQ(parsed.reply.version_minor, 0);
    EXPECT_EQ(parsed.reply.status, 301);
    EXPECT_EQ(parsed.reply.reason, "Moved  for good");
    // Ends the test on a wrong count, because fields[1] below could otherwise read outside the
    // vector.
    ASSERT_EQ(parsed.reply.fields.size(), 4u);
    EXPECT_EQ(parsed.reply.fields[1].name, "location");
    EXPECT_EQ(parsed.reply.FIELD("LOCATION"), "/new");
    EXPECT_EQ(parsed.reply.FIELDS("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    // A missing field reads as an empty string, so an empty result does not prove absence;
    // HAS_FIELD answers that.
    EXPECT_EQ(parsed.reply.FIELD("Missing"), "");
    EXPECT_FALSE(parsed.reply.HAS_FIELD("Missing"));
}

TEST(HttpReplyParser, HeadRequestHasNoBody) {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    // The stream stays open, so DONE must come from the head alone. The 1000 declared bytes are
    // neither awaited nor reported as the length.
    const PARSED parsed = PARSE(reply, {}, false, TESK::HTTP_LIMITS(), true);
    EXPECT_EQ(parsed.state, TESK::HTTP_PARSE_DONE);
    EXPECT_EQ(parsed.length, 0);
}

// A declared length far beyond memory costs nothing until bytes come.
TEST(HttpReplyParser, HugeDeclaredLengthIsNotAllocated) {
    // 4294967296 is 2^32, so a length cut to 32 bits would become 0 and finish the reply at once.
    // The stream stays open because a close would turn this unfinished body into
    // HTTP_ERROR_CLOSED.
    const PARSED parsed =
        PARSE("HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\nfirst bytes", {}, false);
    EXPECT_EQ(parsed.state, TESK::HTTP_PARSE_BODY);
    EXPECT_EQ(parsed.length, 4294967296);
    EXPECT_EQ(parsed.body, "first bytes");
}

struct REFUSED {
    std::string name, reply;
    TESK::HTTP_ERROR error;
};

TEST(HttpReplyParser, RefusesWhatIsNotStrictHttp) {
    // BAD stands for bytes that break the syntax or framing rules, CUT for a stream that was
    // acceptable as far as it went and then ended.
    const TESK::HTTP_ERROR BAD = TESK::HTTP_ERROR_REPLY;
    const TESK::HTTP_ERROR CUT = TESK::HTTP_ERROR_CLOSED;
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Framing must leave no doubt: a repeated Content-Length is refused even when both values
    // agree, and so is one beside chunked coding. The Content-Length overflow row declares 2^63,
    // one above the largest std::int64_t. A close after a complete chunk still counts as CUT,
    // since only the chunk of size 0 and the end of the trailers finish the body.
    const std::vector<REFUSED> cases = {
        {"no status line (HTTP/0.9)", "<html>hello</html>", BAD},
        {"lower-case version", "http/1.1 200 OK\r\n\r\n", BAD},
        {"version 2", "HTTP/2 200 OK\r\n\r\n", BAD},
        {"version 2.0", "HTTP/2.0 200 OK\r\n\r\n", BAD},
        {"two-digit minor", "HTTP/1.10 200 OK\r\n\r\n", BAD},
        {"two blanks after version", "HTTP/1.1  200 OK\r\n\r\n", BAD},
        {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", BAD},
        {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", BAD},
        {"status 600", "HTTP/1.1 600 Odd\r\n\r\n", BAD},
        {"status 099", "HTTP/1.1 099 Odd\r\n\r\n", BAD},
        {"letter in status", "HTTP/1.1 2x0 OK\r\n\r\n", BAD},
        {"bare LF after status", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", BAD},
        {"bare CR in status", "HTTP/1.1 200 OK\rX: y\r\n\r\n", BAD},
        {"NUL in reason", std::string("HTTP/1.1 200 O\0K\r\n\r\n", 19), BAD},
        {"bare LF after a field", "HTTP/1.1 200 OK\r\nA: b\n\r\n", BAD},
        {"bare LF ending the head", "HTTP/1.1 200 OK\r\nA: b\r\n\n", BAD},
        {"blank before colon", "HTTP/1.1 200 OK\r\nContent-Length : 1\r\n\r\nx", BAD},
        {"empty field name", "HTTP/1.1 200 OK\r\n: x\r\n\r\n", BAD},
        {"no colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", BAD},
        {"separator in name", "HTTP/1.1 200 OK\r\nA(b): c\r\n\r\n", BAD},
        {"folded line", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", BAD},
        {"NUL in value", std::string("HTTP/1.1 200 OK\r\nA: b\0c\r\n\r\n", 26), BAD},
        {"DEL in value", "HTTP/1.1 200 OK\r\nA: b\x7f\r\n\r\n", BAD},
        {"Content-Length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n", BAD},
        {"Content-Length negative", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", BAD},
        {"Content-Length list", "HTTP/1.1 200 OK\r\nContent-Length: 1, 1\r\n\r\nx", BAD},
        {"Content-Length empty", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", BAD},
        {"Content-Length twice",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nx", BAD},
        {"Content-Length overflow",
         "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n", BAD},
        {"Content-Length beside chunked",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", BAD},
        {"gzip coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", BAD},
        {"chunked not last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", BAD},
        {"chunked twice",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: chunked\r\n\r\n",
         BAD},
        {"empty coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: \r\n\r\n", BAD},
        {"101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", BAD},
        {"chunk size not hex", chunked + "g\r\n", BAD},
        {"chunk size empty", chunked + "\r\n", BAD},
        {"chunk size negative", chunked + "-1\r\n", BAD},
        {"chunk size overflow", chunked + "80000000000000000\r\n", BAD},
        {"chunk size with 0x", chunked + "0x5\r\nhello\r\n0\r\n\r\n", BAD},
        {"chunk data too long", chunked + "2\r\nabc\r\n0\r\n\r\n", BAD},
        {"chunk data without CR LF", chunked + "2\r\nab0\r\n\r\n", BAD},
        {"bare LF after chunk size", chunked + "2\nab\r\n0\r\n\r\n", BAD},
        {"bare LF after chunk data", chunked + "2\r\nab\n0\r\n\r\n", BAD},
        {"extension without name", chunked + "2;=x\r\nab\r\n0\r\n\r\n", BAD},
        {"extension unclosed quote", chunked + "2;a=\"x\r\nab\r\n0\r\n\r\n", BAD},
        {"control byte in extension", chunked + "2;a\x01\r\nab\r\n0\r\n\r\n", BAD},
        {"bad trailer", chunked + "0\r\nBad Trailer: x\r\n\r\n", BAD},
        {"closed before a reply", "", CUT},
        {"closed inside the status line", "HTTP/1.1 200", CUT},
        {"closed inside the head", "HTTP/1.1 200 OK\r\nA: b\r\n", CUT},
        {"closed short of Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
         CUT},
        {"closed inside a chunk", chunked + "5\r\nhel", CUT},
        {"closed before the last chunk", chunked + "5\r\nhello\r\n", CUT},
        {"closed inside the trailers", chunked + "0\r\nA: b\r\n", CUT},
    };
    for (const REFUSED& c : cases) {
        SCOPED_TRACE(c.name);
        const PARSED parsed = PARSE_EVERY_WAY(c.reply);
        EXPECT_EQ(parsed.state, TESK::HTTP_PARSE_FAILED);
        EXPECT_EQ(parsed.error, c.error) << parsed.cause;
        EXPECT_FALSE(parsed.cause.empty());
        // The cause must stay on one line, even when the refused bytes contain a CR or LF.
        EXPECT_EQ(parsed.cause.find_first_of("\r\n"), std::string::npos) << parsed.cause;
    }
}

TEST(HttpReplyParser, LimitsTheHead) {
    TESK::HTTP_LIMITS limits;
    limits.header_bytes = 100;
    limits.field_count = 3;
    const std::string status = "HTTP/1.1 200 OK\r\n";  // 17 bytes
    struct CASE {
        std::string name, reply;
        bool refused;
    };
    // The first row is 17 + 3 + 76 + 2 + 2 = 100 bytes and passes, so the limit is inclusive.
    // Sizes add up over interim heads: four of 25 bytes and a final 19 make 119. In the trailers
    // row, Transfer-Encoding and three trailers make four fields, one too many, though the bytes
    // stay below 100. The last row's extension alone is over 100 bytes.
    const std::vector<CASE> cases = {
        {"head of exactly the limit", status + "A: " + std::string(76, 'x') + "\r\n\r\n", false},
        {"one byte more", status + "A: " + std::string(77, 'x') + "\r\n\r\n", true},
        {"1xx heads count too",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" +
             status + "\r\n",
         true},
        {"three fields", status + "A: 1\r\nB: 2\r\nC: 3\r\n\r\n", false},
        {"four fields", status + "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", true},
        {"trailers count",
         status + "Transfer-Encoding: chunked\r\n\r\n0\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", true},
        {"long chunk extension",
         status + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(200, 'e') +
             "\r\nx\r\n0\r\n\r\n",
         true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // With the stream open, a failure cannot come from a close. Accepted rows declare no
        // length and so wait in the body, which is why the check is for not failed rather than for
        // DONE.
        const PARSED parsed = PARSE(c.reply, {}, false, limits);
        if (c.refused) {
            EXPECT_EQ(parsed.state, TESK::HTTP_PARSE_FAILED);
            EXPECT_EQ(parsed.error, TESK::HTTP_ERROR_REPLY);
        } else {
            EXPECT_NE(parsed.state, TESK::HTTP_PARSE_FAILED) << parsed.cause;
        }
    }
    // The default: 64 KiB of head.
    const PARSED big = PARSE(status + "A: " + std::string(70000, 'x') + "\r\n\r\n", {}, false);
    // The 70000 value bytes alone exceed 65536, so the head is refused with the limits left at
    // their defaults.
    EXPECT_EQ(big.state, TESK::HTTP_PARSE_FAILED);
}

TEST(HttpReplyParser, StopsAfterTheHeadAndWhenTheSinkRefuses) {
    TESK::HTTP_REPLY_PARSER parser;
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef";
    // The head is 38 of the 44 bytes. With a null sink FEED stops exactly there, which lets a
    // caller look at the status and fields before choosing where the body goes.
    const std::size_t head = reply.size() - 6;
    EXPECT_EQ(parser.FEED(reply.data(), reply.size(), nullptr), head);
    EXPECT_EQ(parser.STATE(), TESK::HTTP_PARSE_BODY);
    int calls = 0;
    const TESK::HTTP_BODY_SINK refusing = [&](const char*, std::size_t) {
        ++calls;
        return 0;
    };
    // The first call left the body untaken, so it is passed again from the offset that FEED
    // returned.
    parser.FEED(reply.data() + head, 6, refusing);
    // One refusal is final: the sink is not offered the bytes a second time.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(parser.STATE(), TESK::HTTP_PARSE_FAILED);
    EXPECT_EQ(parser.FAILURE(), TESK::HTTP_ERROR_SINK);
    // A failed parser takes nothing more, not even the start of a well-formed reply.
    EXPECT_EQ(parser.FEED(reply.data(), reply.size(), nullptr), 0u);
}

}  // namespace
