// The protocol writers, checked on the bytes a plain loopback peer receives.
// Every call is followed by a marker line: the peer must see exactly the
// expected bytes and then the marker, so a writer that queued more, less or
// nothing at all shows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/loopback.h"
#include "tesknet/socket.h"

namespace {

// The writers answer with these values, -1 for accepted and 0 for refused, so a result of 1 would
// fail a check against TRUE_VALUE.
constexpr std::int32_t TRUE_VALUE = -1;
constexpr std::int32_t FALSE_VALUE = 0;
// Has to match what PUT_LINE("MARKER") puts on the wire, the line break it adds included: 8 bytes.
const std::string MARKER_LINE = "MARKER\r\n";

// Common to GET and POST. The empty line that ends the header is left out, because a POST puts two
// more header lines after these.
const std::string FIXED_LINES =
    "Accept: text/html\r\n"
    "User-Agent: morvel .01. Have a nice day!\r\n"
    "Connection: Close\r\n";

// FIXED_LINES already ends in a line break, so the last "\r\n" here is the empty line that closes
// the header.
std::string GET_REQUEST(const std::string& path, const std::string& host) {
    return "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n" + FIXED_LINES + "\r\n";
}

// Each test gets a new connection, but all calls within a test share one stream. Every expectation
// therefore reads up to and including its marker, so that the next one starts at the first byte of
// the next call.
class ProtocolWriters : public ::testing::Test {
  protected:
    // The next `count` bytes the peer receives, then the marker line.
    std::string NEXT_ON_WIRE(std::size_t count) {
        // The marker goes through the same queue as the call under test and so arrives behind its
        // bytes. With 10 bytes expected, 18 are read: an extra byte pushes the marker's end out of
        // the read, and a missing one leaves the read short.
        pair.object.PUT_LINE("MARKER");
        return TESK_TEST::RECEIVE_EXACTLY(pair.peer, count + MARKER_LINE.size());
    }
    void EXPECT_SENT(const std::string& expected) {
        EXPECT_EQ(NEXT_ON_WIRE(expected.size()), expected + MARKER_LINE);
    }
    void EXPECT_NOTHING_SENT() { EXPECT_EQ(NEXT_ON_WIRE(0), MARKER_LINE); }

    TESK_TEST::CONNECTED_PAIR pair;
};

// ---- HTTP request -----------------------------------------------------------

TEST_F(ProtocolWriters, PostRequestIsSentByteForByte) {
    // Content-Length is 7, the size of "a=1&b=2" alone; the line break sent after the body is not
    // counted.
    EXPECT_EQ(pair.object.PUT_HTTP_REQUEST("example.org/cgi/vote", "POST", "a=1&b=2"), TRUE_VALUE);
    EXPECT_SENT(
        "POST /cgi/vote HTTP/1.0\r\n"
        "Host: example.org\r\n"
        "Accept: text/html\r\n"
        "User-Agent: morvel .01. Have a nice day!\r\n"
        "Connection: Close\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 7\r\n"
        "\r\n"
        "a=1&b=2\r\n");
}

TEST_F(ProtocolWriters, GetRequestIsSentByteForByteWithoutPostData) {
    // The data argument is passed here too, but a GET drops it along with both content header
    // lines.
    EXPECT_EQ(pair.object.PUT_HTTP_REQUEST("example.org/cgi/vote", "GET", "a=1&b=2"), TRUE_VALUE);
    EXPECT_SENT(
        "GET /cgi/vote HTTP/1.0\r\n"
        "Host: example.org\r\n"
        "Accept: text/html\r\n"
        "User-Agent: morvel .01. Have a nice day!\r\n"
        "Connection: Close\r\n"
        "\r\n");
}

TEST_F(ProtocolWriters, UrlIsSplitIntoHostAndPath) {
    struct CASE {
        std::string url, host, path;
    };
    const std::vector<CASE> cases = {
        {"example.org", "example.org", "/"},
        {"example.org/", "example.org", "/"},
        {"example.org/a/b//c/", "example.org", "/a/b//c/"},
        {"example.org/find?q=1&r=%20", "example.org", "/find?q=1&r=%20"},
        {"example.org:8080/x", "example.org:8080", "/x"},
        {"", "", "/"},
        {"/only/path", "", "/only/path"},
        {"http://example.org/x", "example.org", "/x"},
        {"http://http://example.org/x", "example.org", "/x"},
        {"http://", "", "/"},
        // Only the lower-case "http://" is a scheme prefix; anything else is
        // split at its first "/" like any text.
        {"HTTP://example.org/x", "HTTP:", "//example.org/x"},
        {"ftp://example.org/x", "ftp:", "//example.org/x"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE("url \"" + c.url + "\"");
        EXPECT_EQ(pair.object.PUT_HTTP_REQUEST(c.url, "GET", ""), TRUE_VALUE);
        EXPECT_SENT(GET_REQUEST(c.path, c.host));
    }
}

TEST_F(ProtocolWriters, MethodInAnyLetterCaseIsSentInCapitals) {
    // The data of a GET is ignored in this spelling as well: the letter case is evened out before
    // the method decides about the body.
    EXPECT_EQ(pair.object.PUT_HTTP_REQUEST("h/p", "get", "ignored"), TRUE_VALUE);
    EXPECT_SENT(GET_REQUEST("/p", "h"));

    EXPECT_EQ(pair.object.PUT_HTTP_REQUEST("h/p", "pOsT", "x=1"), TRUE_VALUE);
    EXPECT_SENT("POST /p HTTP/1.0\r\nHost: h\r\n" + FIXED_LINES +
                "Content-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: 3\r\n\r\nx=1\r\n");
}

TEST_F(ProtocolWriters, OtherMethodsAreRefusedAndQueueNothing) {
    // Apart from letter case the match is exact: neither a prefix ("GE"), a longer word ("GETS"),
    // a leading blank nor a trailing line break is forgiven.
    for (const std::string method : {"HEAD", "PUT", "", "GETS", "GE", " GET", "POST\r\n"}) {
        SCOPED_TRACE("method \"" + method + "\"");
        EXPECT_EQ(pair.object.PUT_HTTP_REQUEST("h/p", method, "x=1"), FALSE_VALUE);
        EXPECT_NOTHING_SENT();
    }
}

TEST_F(ProtocolWriters, PostBodyIsCountedInBytesAndSentUnchanged) {
    // An empty body still gets its closing line break, hence three in a row: the end of the length
    // line, the empty line, and the one after the body.
    EXPECT_EQ(pair.object.PUT_HTTP_REQUEST("h/p", "POST", ""), TRUE_VALUE);
    EXPECT_SENT("POST /p HTTP/1.0\r\nHost: h\r\n" + FIXED_LINES +
                "Content-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: 0\r\n\r\n\r\n");

    // The explicit length keeps the NUL, which would otherwise end the literal after "a". The line
    // break counts as two of the 6 bytes and is allowed here, unlike in a URL, because the length
    // says where the body ends.
    const std::string body("a\0b\r\n\xff", 6);
    EXPECT_EQ(pair.object.PUT_HTTP_REQUEST("h/p", "POST", body), TRUE_VALUE);
    EXPECT_SENT("POST /p HTTP/1.0\r\nHost: h\r\n" + FIXED_LINES +
                "Content-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: 6\r\n\r\n" +
                body + "\r\n");
}

TEST_F(ProtocolWriters, UrlWithControlByteOrBlankIsRefusedAndQueuesNothing) {
    // The URL's text goes into the request line and the Host line, where a blank would split a
    // field and a line break would start a header or a second request. The bytes 0x1f and 0x7f are
    // the edges of the control range.
    const std::vector<std::string> urls = {
        "h/a\r\nX-Injected: 1",
        "h/a HTTP/1.0\r\nHost: other\r\n\r\nGET /b",
        "h\n/a",
        "h/a b",
        "h/a\tb",
        "h/a\x7f",
        std::string("h/a\0b", 5),
        "h/a\x1f",
        " h/a",
    };
    for (const std::string& url : urls) {
        SCOPED_TRACE(::testing::PrintToString(url));
        EXPECT_EQ(pair.object.PUT_HTTP_REQUEST(url, "GET", ""), FALSE_VALUE);
        EXPECT_EQ(pair.object.PUT_HTTP_REQUEST(url, "POST", "x=1"), FALSE_VALUE);
        // One check covers both calls above, as anything either had queued would come before the
        // marker.
        EXPECT_NOTHING_SENT();
    }
}

TEST(HttpRequestWriter, ClosedObjectQueuesNothingAndStillReportsTrue) {
    TESK::SOCKET closed;
    // The result tells whether the arguments were acceptable, not whether anything was sent.
    EXPECT_EQ(closed.PUT_HTTP_REQUEST("h/p", "GET", ""), TRUE_VALUE);
    // With no peer to read from, the queue itself is inspected, under the lock that guards its two
    // positions.
    TESK::SCOPED_LOCK lock(closed.send_mutex);
    EXPECT_EQ(closed.send_end.load() - closed.send_start.load(), 0);
}

// ---- IRC login --------------------------------------------------------------

TEST_F(ProtocolWriters, IrcLoginSendsPassOnlyWithAPassword) {
    // The arguments come as nick, user, password, but the lines go out as PASS, USER, NICK.
    EXPECT_EQ(pair.object.PUT_IRC_LOGIN("nick", "user", ""), TRUE_VALUE);
    EXPECT_SENT("USER user * * *\r\nNICK nick\r\n");

    EXPECT_EQ(pair.object.PUT_IRC_LOGIN("nick", "user", "secret"), TRUE_VALUE);
    EXPECT_SENT("PASS secret\r\nUSER user * * *\r\nNICK nick\r\n");
}

TEST_F(ProtocolWriters, IrcLoginWithEmptyUserAndNick) {
    // Empty names are not refused; the empty user shows as two blanks after USER.
    EXPECT_EQ(pair.object.PUT_IRC_LOGIN("", "", ""), TRUE_VALUE);
    EXPECT_SENT("USER  * * *\r\nNICK \r\n");
}

TEST_F(ProtocolWriters, IrcLoginWithLineBreakOrNulIsRefusedAndQueuesNothing) {
    struct CASE {
        std::string nick, user, password;
    };
    // Each of the three fields is tried with a bad byte while the others are valid, and a lone
    // "\r" or "\n" is enough. The last password is a single NUL: it is not empty, so it is checked
    // rather than left out.
    const std::vector<CASE> cases = {
        {"nick\r\nJOIN #channel", "user", ""},  {"nick\n", "user", "secret"},
        {std::string("ni\0ck", 5), "user", ""}, {"nick", "user\rQUIT", ""},
        {"nick", std::string("user\0", 5), ""}, {"nick", "user", "secret\r\nPRIVMSG x :y"},
        {"nick", "user", std::string("\0", 1)},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.nick) + " " + ::testing::PrintToString(c.user) +
                     " " + ::testing::PrintToString(c.password));
        EXPECT_EQ(pair.object.PUT_IRC_LOGIN(c.nick, c.user, c.password), FALSE_VALUE);
        EXPECT_NOTHING_SENT();
    }
}

TEST_F(ProtocolWriters, IrcLoginKeepsOtherBytesAsGiven) {
    // Only line breaks and NUL are refused here; the tab and the blank that a URL may not hold
    // pass through.
    EXPECT_EQ(pair.object.PUT_IRC_LOGIN("n\tick", "us er", "p:w"), TRUE_VALUE);
    EXPECT_SENT("PASS p:w\r\nUSER us er * * *\r\nNICK n\tick\r\n");
}

}  // namespace
