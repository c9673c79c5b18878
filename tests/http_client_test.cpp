// The HTTP/1.1 request writer, URLs, and the one-call client against a canned
// server on loopback: a thread that takes connections one after another,
// records each request and answers with scripted pieces, pauses, a stall, an
// end or a reset.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/plain_sockets.h"
#include "support/tls_peers.h"
#include "support/wait.h"
#include "tesknet/http.h"
#include "tesknet/http/redirect.h"
#include "tesknet/net.h"
#include "tesknet/socket.h"
#include "tesknet/version.h"

namespace {

namespace fs = std::filesystem;

// ---- request writer ----------------------------------------------------

TEST(HttpRequestWriter, WritesTheRequestExactly) {
    // Only host and target are set, so the expected text also fixes the defaults: method GET, no
    // port in Host, and no Content-Length when the body is empty.
    TESK::HTTP_REQUEST request;
    request.host = "example.test";
    request.target = "/a/b?c=d&e";
    EXPECT_EQ(TESK::HTTP11_REQUEST_TEXT(request),
              std::string("GET /a/b?c=d&e HTTP/1.1\r\nHost: example.test\r\n") +
                  "User-Agent: tesknet/" + TESKNET_VERSION_STRING +
                  "\r\nAccept: */*\r\nConnection: close\r\n\r\n");

    // The same object goes on, so host and target carry over from the GET above while the port,
    // method, fields and body change.
    request.method = "POST";
    request.port = 8080;
    request.fields = {{"X-One", "1"}, {"Content-Type", "text/plain"}};
    // Three characters plus CR LF make five bytes, which is why Content-Length must be 5: the line
    // ending belongs to the body and is counted.
    request.body = "a=1\r\n";
    const std::string post = TESK::HTTP11_REQUEST_TEXT(request);
    // The head's start and the text's end are checked apart; the caller's fields must keep their
    // order and stand directly before Content-Length.
    EXPECT_TRUE(post.starts_with("POST /a/b?c=d&e HTTP/1.1\r\nHost: example.test:8080\r\n"));
    EXPECT_TRUE(
        post.ends_with("X-One: 1\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
                       "\r\na=1\r\n"))
        << post;
}

TEST(HttpRequestWriter, HostCarriesThePortOnlyWhenNotTheDefault) {
    struct CASE {
        std::string host;
        std::uint16_t port;
        std::int32_t tls;
        std::string expected;
    };
    // The default port depends on tls: 80 with 0 and 443 with -1. Port 443 without TLS must
    // therefore be written out, as must port 80 with it. An IPv6 address is given bare and gets
    // its brackets from the writer, so that its colons cannot be read as the start of a port.
    const std::vector<CASE> cases = {
        {"h", 80, 0, "Host: h\r\n"},
        {"h", 443, 0, "Host: h:443\r\n"},
        {"h", 443, -1, "Host: h\r\n"},
        {"h", 80, -1, "Host: h:80\r\n"},
        {"::1", 8080, 0, "Host: [::1]:8080\r\n"},
        {"::1", 80, 0, "Host: [::1]\r\n"},
    };
    for (const CASE& c : cases) {
        TESK::HTTP_REQUEST request;
        request.host = c.host;
        request.port = c.port;
        request.tls = c.tls;
        // The line ending in each expected text matters: without it "Host: h" would also be found
        // in "Host: h:443", and a port written needlessly would pass.
        EXPECT_NE(TESK::HTTP11_REQUEST_TEXT(request).find(c.expected), std::string::npos)
            << c.expected;
    }
}

TEST(HttpRequestWriter, RefusesWhatWouldBreakTheRequest) {
    struct CASE {
        // A plain function pointer is enough because none of the lambdas below captures anything.
        std::string name;
        void (*change)(TESK::HTTP_REQUEST&);
    };
    const std::vector<CASE> cases = {
        {"CR in a value",
         [](TESK::HTTP_REQUEST& r) {
             // Written as it stands, this value would end its own line and add a second field,
             // "Evil: 1", to the request.
             r.fields = {{"A", "x\r\nEvil: 1"}};
         }},
        {"LF in a value",
         [](TESK::HTTP_REQUEST& r) {
             r.fields = {{"A", "x\ny"}};
         }},
        {"NUL in a value",
         [](TESK::HTTP_REQUEST& r) {
             // The length is given because the constructor from a bare literal would stop at the
             // NUL and leave "x", a value with nothing to refuse.
             r.fields = {{"A", std::string("x\0", 2)}};
         }},
        {"colon in a name",
         [](TESK::HTTP_REQUEST& r) {
             r.fields = {{"A:B", "x"}};
         }},
        {"empty name",
         [](TESK::HTTP_REQUEST& r) {
             r.fields = {{"", "x"}};
         }},
        {"blank in the target", [](TESK::HTTP_REQUEST& r) { r.target = "/a b"; }},
        {"target without slash", [](TESK::HTTP_REQUEST& r) { r.target = "a"; }},
        {"method not a token", [](TESK::HTTP_REQUEST& r) { r.method = "GE T"; }},
        {"empty host", [](TESK::HTTP_REQUEST& r) { r.host = ""; }},
        {"slash in the host", [](TESK::HTTP_REQUEST& r) { r.host = "a/b"; }},
        {"CR in the host", [](TESK::HTTP_REQUEST& r) { r.host = "a\r\nb"; }},
    };
    // This object is never opened and serves every case, so a refused request that still queued
    // bytes would show in the difference between send_end and send_start.
    TESK::SOCKET closed;
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        TESK::HTTP_REQUEST request;
        request.host = "h";
        // Applied after the valid host is set, so each case spoils one part of an otherwise
        // acceptable request, and the empty-host case can overwrite "h".
        c.change(request);
        EXPECT_EQ(TESK::HTTP11_REQUEST_TEXT(request), "");
        EXPECT_EQ(TESK::PUT_HTTP11_REQUEST(closed, request), 0);
        EXPECT_EQ(closed.send_end.load() - closed.send_start.load(), 0);
    }
}

// ---- URLs ----------------------------------------------------------------

TEST(HttpUrl, SplitsWhatItCanFetch) {
    // The member defaults let a refused row give just its text and false; the loop does not look
    // at the other members then.
    struct CASE {
        std::string text;
        bool accepted;
        std::int32_t tls = 0;
        std::string host = "";
        std::uint16_t port = 0;
        std::string target = "";
    };
    // In the accepted rows the scheme's case does not matter, the fragment is dropped, a missing
    // path becomes "/", and a bare query gets a slash before it. Brackets are taken off the host.
    // In the refused rows a port must be a whole number from 1 to 65535, so 0, 65536, "8x" and an
    // empty one fail, and an IPv6 address without brackets is not accepted.
    const std::vector<CASE> cases = {
        {"http://example.test", true, 0, "example.test", 80, "/"},
        {"HTTP://h:8080/a/b?q=1#frag", true, 0, "h", 8080, "/a/b?q=1"},
        {"https://h/x", true, -1, "h", 443, "/x"},
        {"http://h?q", true, 0, "h", 80, "/?q"},
        {"http://[::1]:8080/p", true, 0, "::1", 8080, "/p"},
        {"http://[::1]/", true, 0, "::1", 80, "/"},
        {"ftp://h/", false},
        {"h/path", false},
        {"http://", false},
        {"http://u@h/", false},
        {"http://h:0/", false},
        {"http://h:65536/", false},
        {"http://h:/", false},
        {"http://h:8x/", false},
        {"http://h/a b", false},
        {"http://[::1/", false},
        {"http://[zz]/", false},
        {"http://::1/", false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.text);
        TESK::HTTP_URL url;
        // The parser answers -1 for success and 0 for refusal, so the expected value is spelled
        // out here; elsewhere any nonzero result counts as true.
        ASSERT_EQ(TESK::PARSE_HTTP_URL(c.text, url), c.accepted ? -1 : 0);
        if (!c.accepted) continue;
        EXPECT_EQ(url.tls, c.tls);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.target, c.target);
    }
}

TEST(HttpUrl, ResolvesLocations) {
    TESK::HTTP_URL base;
    ASSERT_TRUE(TESK::PARSE_HTTP_URL("http://h:8080/a/b/c?q", base));
    // A relative path replaces what follows the base's last slash, so "d" lands in /a/b/. "../d?z"
    // goes up one level to /a/d?z, and four steps up from two levels stop at the root instead of
    // failing. "?r" keeps the path and replaces the query, while an empty reference keeps both.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://other/x", "https://other/x"}, {"//other:81/y", "http://other:81/y"},
        {"/root", "http://h:8080/root"},        {"d", "http://h:8080/a/b/d"},
        {"../d?z", "http://h:8080/a/d?z"},      {"../../../../d", "http://h:8080/d"},
        {"./", "http://h:8080/a/b/"},           {"?r", "http://h:8080/a/b/c?r"},
        {"", "http://h:8080/a/b/c?q"},          {"/x#frag", "http://h:8080/x"},
    };
    for (const auto& [reference, expected] : cases) {
        SCOPED_TRACE(reference);
        TESK::HTTP_URL resolved;
        ASSERT_TRUE(TESK::RESOLVE_HTTP_URL(base, reference, resolved));
        EXPECT_EQ(TESK::HTTP_URL_TEXT(resolved), expected);
    }
    // A reference with a scheme of its own is absolute, so mailto must be refused and not be taken
    // for a relative path under /a/b/.
    TESK::HTTP_URL untouched;
    EXPECT_FALSE(TESK::RESOLVE_HTTP_URL(base, "mailto:x@y", untouched));
}

TEST(HttpUrl, RedirectsNeverLeaveHttpsForHttp) {
    struct CASE {
        std::string from, location;
        bool followed;
    };
    // A location without a scheme takes the scheme of the page it came from, so "//other/b" stays
    // on https. Going up from http to https is allowed; the reverse is not, even on the same host.
    const std::vector<CASE> cases = {
        {"https://h/a", "/b", true},           {"https://h/a", "https://other/b", true},
        {"https://h/a", "http://h/b", false},  {"https://h/a", "//other/b", true},  // keeps https
        {"http://h/a", "https://h/b", true},   {"http://h/a", "ftp://h/b", false},
        {"http://h/a", "http://[::1/", false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.location);
        TESK::HTTP_URL from, to;
        ASSERT_TRUE(TESK::PARSE_HTTP_URL(c.from, from));
        std::string cause;
        const TESK::HTTP_ERROR hop = TESK::REDIRECT_TARGET(from, c.location, to, cause);
        EXPECT_EQ(hop, c.followed ? TESK::HTTP_OK : TESK::HTTP_ERROR_REDIRECT);
        // The cause is filled exactly when the hop is refused, so callers can report it without a
        // text left over after success.
        EXPECT_EQ(cause.empty(), c.followed) << cause;
    }
}

// ---- the one-call client against a canned server -------------------------

// What the server does on one connection.
struct ANSWER {
    std::vector<std::string> pieces;  // sent one after another
    double pause_seconds = 0;         // before each piece but the first
    // CLOSE ends the sending side in order, STALL sends nothing more but keeps the connection open
    // until the client gives up, and RESET aborts it. A row that names no end gets CLOSE.
    enum { CLOSE, STALL, RESET } end = CLOSE;
};

// Serves the answers in list order, one connection each, on a thread of its own. A redirect chain
// thus needs one answer for every request the client makes, and once the list is used up no
// further connection is taken.
class CANNED_SERVER {
  public:
    explicit CANNED_SERVER(std::vector<ANSWER> answers) : answers_(std::move(answers)) {
        // Started in the constructor's body, when all members are initialised, since SERVE uses
        // them at once.
        thread_ = std::thread([this] { SERVE(); });
    }
    ~CANNED_SERVER() {
        // Must be set before the connection below is made: SERVE would otherwise take that
        // connection for a client, record an empty request and play the next answer to it.
        stop_ = true;
        // Wakes an accept that still waits.
        int wake = TESK_TEST::CONNECT_PLAIN(listener_.port);
        TESK_TEST::CLOSE_FD(wake);
        // The thread works on the members, so it has to end before they are destroyed.
        thread_.join();
    }
    std::string URL(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(listener_.port) + target;
    }
    std::vector<std::string> REQUESTS() {
        // Returns a copy made under the lock, because the server thread may still be adding
        // requests for later connections.
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::uint16_t PORT() const { return listener_.port; }

  private:
    void SERVE() {
        for (const ANSWER& answer : answers_) {
            int peer = listener_.ACCEPT_ONE();
            // A connection accepted once stop_ is set is the destructor's wake-up call or comes
            // too late to matter, so it is closed without an answer.
            if (peer < 0 || stop_) {
                TESK_TEST::CLOSE_FD(peer);
                return;
            }
            std::string request;
            // Reads byte by byte up to the blank line that ends a request head; no body is
            // expected from a GET. If no byte comes within ten seconds or the client closes, the
            // loop ends and what has come so far is recorded and answered all the same.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const std::string byte = TESK_TEST::RECEIVE_EXACTLY(peer, 1, 10.0);
                if (byte.empty()) break;
                request += byte;
            }
            {
                // Recorded before the first piece is sent, so a test that has received a reply is
                // sure to find its request in REQUESTS().
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            }
            for (std::size_t i = 0; i < answer.pieces.size(); ++i) {
                // The pause makes it likely that the client reads the pieces separately, so its
                // parser has to carry its state across the cuts.
                if (i > 0 && answer.pause_seconds > 0) {
                    std::this_thread::sleep_for(
                        std::chrono::duration<double>(answer.pause_seconds));
                }
                TESK_TEST::SEND_ALL(peer, answer.pieces[i]);
            }
            if (answer.end == ANSWER::RESET) {
                // Lingering switched on with a time of zero makes the close below abort the
                // connection, so the client meets a reset and not an orderly end.
                const linger abortive{1, 0};
                ::setsockopt(peer, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
                             sizeof abortive);
            } else if (answer.end == ANSWER::STALL) {
                // Until the client gives up and closes.
                TESK_TEST::RECEIVE_UNTIL_CLOSED(peer, 30.0);
            } else {
                // Only the sending side is ended first, which the client sees as the end of the
                // reply. Waiting for its close before closing here avoids a reset, which could
                // discard reply bytes the client has not read yet.
                TESK_TEST::SHUTDOWN_SENDING(peer);
                TESK_TEST::RECEIVE_UNTIL_CLOSED(peer, 30.0);
            }
            TESK_TEST::CLOSE_FD(peer);
        }
    }

    TESK_TEST::PLAIN_LISTENER listener_;
    std::vector<ANSWER> answers_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    // Atomic because the destructor sets it on the test's thread while SERVE reads it on its own.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The time-out is the only option changed; stall cases pass a short one so that they end soon.
TESK::HTTP_OPTIONS QUICK(double timeout_seconds = 10.0) {
    TESK::HTTP_OPTIONS options;
    options.timeout_seconds = timeout_seconds;
    return options;
}

TEST(HttpGet, ReadsStatusFieldsAndBody) {
    // The body is split into "he" and "llo" with a pause of 0.02 s before each, so it has to be
    // put together from several reads.
    CANNED_SERVER server(
        {{{"HTTP/1.1 200 OK\r\nX-A: 1\r\nx-a: 2\r\nContent-Length: 5\r\n\r\n", "he", "llo"},
          0.02}});
    std::string body;
    std::vector<std::pair<std::uint64_t, std::int64_t>> progress;
    TESK::HTTP_OPTIONS options = QUICK();
    options.fields = {{"X-Asked", "yes"}};
    options.progress = [&](std::uint64_t bytes, std::int64_t total) {
        progress.emplace_back(bytes, total);
    };
    const TESK::HTTP_RESULT result = TESK::HTTP_GET_STRING(server.URL("/p?q=1"), body, options);
    ASSERT_EQ(result.error, TESK::HTTP_OK) << result.cause;
    EXPECT_EQ(result.reply.status, 200);
    // Field names are compared without regard to case, so X-A and x-a are one name, and their
    // values come back in the order received.
    EXPECT_EQ(result.reply.FIELDS("X-A"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(body, "hello");
    EXPECT_EQ(result.body_bytes, 5u);
    ASSERT_FALSE(progress.empty());
    // Only the last report is checked, since the number of reports depends on how the bytes
    // arrive. It must show all 5 bytes out of the 5 announced.
    EXPECT_EQ(progress.back(), (std::pair<std::uint64_t, std::int64_t>{5, 5}));
    // The Host field carries the port because the listener's is not 80, and the caller's own field
    // follows the built-in ones.
    const std::string expected =
        "GET /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.PORT()) +
        "\r\nUser-Agent: tesknet/" + TESKNET_VERSION_STRING +
        "\r\nAccept: */*\r\nConnection: close\r\nX-Asked: yes\r\n\r\n";
    EXPECT_EQ(server.REQUESTS(), std::vector<std::string>{expected});
}

// One scripted conversation and the result it must give: answers holds one entry per connection,
// and status is 0 where no valid head was received.
struct EXCHANGE {
    std::string name;
    std::vector<ANSWER> answers;
    TESK::HTTP_ERROR error;
    int status;
    std::string body;
};

TEST(HttpGet, FramesRedirectsAndFailures) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // In the first case "4;x=y" announces four bytes and an extension to ignore, and "abcd" is cut
    // in the middle. The size "10" is hexadecimal, so 16 bytes follow, and is itself split between
    // its digits; with the trailer skipped, 20 bytes remain. The 204 and the 301 stall on purpose:
    // neither gives a length, so a client waiting for the connection to end would time out.
    const std::vector<EXCHANGE> cases = {
        {"chunked in pieces split anywhere",
         {{{chunked + "4;x=y\r\nab", "cd\r", "\n1", "0\r\n0123456789abcdef\r\n0\r\nT: 1\r\n",
            "\r\n"},
           0.01}},
         TESK::HTTP_OK,
         200,
         "abcd0123456789abcdef"},
        {"to the end",
         {{{"HTTP/1.0 200 OK\r\n\r\nall", " of it"}}},
         TESK::HTTP_OK,
         200,
         "all of it"},
        {"1xx then 404 with its body",
         {{{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: "
            "4\r\n\r\ngone"}}},
         TESK::HTTP_OK,
         404,
         "gone"},
        {"204", {{{"HTTP/1.1 204 No Content\r\n\r\n"}, 0, ANSWER::STALL}}, TESK::HTTP_OK, 204, ""},
        {"relative redirect, then absolute",
         {{{"HTTP/1.1 302 Found\r\nLocation: next\r\nContent-Length: 3\r\n\r\nold"}},
          {{"HTTP/1.1 301 Moved\r\nLocation: /final\r\n\r\n"}, 0, ANSWER::STALL},
          {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}},
         TESK::HTTP_OK,
         200,
         "ok"},
        {"redirect loop ended by the limit",
         std::vector<ANSWER>(3, ANSWER{{"HTTP/1.1 307 Again\r\nLocation: /loop\r\n\r\n"}}),
         TESK::HTTP_ERROR_REDIRECT, 307, ""},
        {"stall before the status line", {{{}, 0, ANSWER::STALL}}, TESK::HTTP_ERROR_TIMEOUT, 0, ""},
        {"stall mid-body",
         {{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf"}, 0, ANSWER::STALL}},
         TESK::HTTP_ERROR_TIMEOUT,
         200,
         ""},
        {"Content-Length longer than the body",
         {{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf"}}},
         TESK::HTTP_ERROR_CLOSED,
         200,
         ""},
        {"Content-Length shorter than the body",
         {{{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhalf and more"}}},
         TESK::HTTP_OK,
         200,
         "half"},
        {"reset mid-body",
         {{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome"}, 0, ANSWER::RESET}},
         TESK::HTTP_ERROR_CLOSED,
         200,
         ""},
        {"malformed status line", {{{"HTTP/1.1 2OO OK\r\n\r\n"}}}, TESK::HTTP_ERROR_REPLY, 0, ""},
        {"over-long head",
         {{{"HTTP/1.1 200 OK\r\nBig: " + std::string(70000, 'x') + "\r\n\r\n"}, 0, ANSWER::STALL}},
         TESK::HTTP_ERROR_REPLY,
         0,
         ""},
        {"closed without a reply", {{{}}}, TESK::HTTP_ERROR_CLOSED, 0, ""},
    };
    for (const EXCHANGE& c : cases) {
        SCOPED_TRACE(c.name);
        CANNED_SERVER server(c.answers);
        // Starts out filled, so the cases that expect an empty body prove that old content is
        // cleared, and that partial content such as "half" is not handed over after a failure.
        std::string body = "old";
        TESK::HTTP_OPTIONS options = QUICK(0.5);
        // The loop case has three answers for this limit: the first request and two followed
        // redirects use them up, and the third 307 is then reported as the error with its status
        // kept.
        options.max_redirects = 2;
        const TESK::HTTP_RESULT result = TESK::HTTP_GET_STRING(server.URL("/start"), body, options);
        EXPECT_EQ(result.error, c.error) << result.cause;
        EXPECT_EQ(result.error == TESK::HTTP_OK, result.cause.empty()) << result.cause;
        EXPECT_EQ(result.reply.status, c.status);
        EXPECT_EQ(body, c.body);
    }
}

// An IPv6 host in brackets: connected over ::1, sent as "Host: [::1]:PORT".
TEST(HttpGet, FetchesFromAnIpv6Host) {
    // Port 0 lets the system choose a free port, which is read back from the listener once it is
    // open.
    const std::vector<TESK::ENDPOINT> loopback = TESK::RESOLVE_ALL("::1", 0);
    ASSERT_EQ(loopback.size(), 1u);
    TESK::SOCKET listener;
    // A machine without IPv6 loopback cannot run this case, so a failed open skips the test.
    if (listener.OPEN_SERVER(loopback[0], 1) != TESK::ERROR_NONE) {
        GTEST_SKIP() << "no ::1 here: " << listener.ERROR_DETAIL();
    }
    const std::uint16_t port = listener.LOCAL().port;
    std::string request;
    std::thread server([&] {
        TESK::SOCKET peer;
        // If no client comes in time the thread just returns; request then stays empty and the
        // last expectation fails, so the test cannot hang here.
        if (!peer.ACCEPT_FROM(listener, 10.0)) return;
        request = peer.GET_UNTIL("\r\n\r\n");
        peer.PUT_TEXT("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6");
        peer.CLOSE();
    });
    std::string body;
    const std::string url = "http://[::1]:" + std::to_string(port) + "/six";
    const TESK::HTTP_RESULT result = TESK::HTTP_GET_STRING(url, body, QUICK());
    // The join also orders the memory accesses: the server thread writes request without a lock,
    // so it may be read only from here on.
    server.join();
    EXPECT_EQ(result.error, TESK::HTTP_OK) << result.cause;
    EXPECT_EQ(body, "v6");
    EXPECT_TRUE(
        request.starts_with("GET /six HTTP/1.1\r\nHost: [::1]:" + std::to_string(port) + "\r\n"))
        << request;
}

#if TESKNET_HAS_TLS
// A tesknet object serving one https reply on 127.0.0.1 with the test CA's
// certificate for localhost and 127.0.0.1.
class TLS_SERVER {
  public:
    explicit TLS_SERVER(std::string reply) : reply_(std::move(reply)) {
        const TESK_TEST::TLS_FILES& files = TESK_TEST::TEST_CERTIFICATES();
        // The certificate is set before the listener opens. A failure in any step leaves ready
        // false and starts no thread, so tests must check ready before using port.
        ready = !files.folder.empty() &&
                listener_.SET_TLS_SERVER(files.server, files.key) == TESK::ERROR_NONE &&
                listener_.OPEN_SERVER(TESK_TEST::LOOPBACK, 0, 1) == TESK::ERROR_NONE;
        if (!ready) return;
        // Read before the thread starts, so the port is already known when the constructor returns
        // and a test can build its URL.
        port = TESK::RECORD_PORT(listener_.ADDRESS());
        thread_ = std::thread([this] {
            TESK::SOCKET peer;
            if (!peer.ACCEPT_FROM(listener_, 10.0)) return;
            peer.GET_UNTIL("\r\n\r\n");
            peer.PUT_TEXT(reply_);
            peer.CLOSE();
        });
    }
    ~TLS_SERVER() {
        // Closing the listener ends an accept that no client ever answered; otherwise the join
        // could wait for its full ten seconds.
        if (thread_.joinable()) {
            listener_.CLOSE();
            thread_.join();
        }
    }
    bool ready = false;
    std::uint16_t port = 0;

  private:
    std::string reply_;
    TESK::SOCKET listener_;
    std::thread thread_;
};

TEST(HttpGet, FetchesOverTlsAndNeverFollowsHttpsToHttp) {
    const TESK_TEST::TLS_FILES& files = TESK_TEST::TEST_CERTIFICATES();
    if (files.folder.empty()) GTEST_SKIP() << "no test certificates (openssl program missing?)";
    TESK::HTTP_OPTIONS trusted = QUICK();
    trusted.tls_trust_file = files.ca;
    {
        TLS_SERVER server("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret");
        ASSERT_TRUE(server.ready);
        std::string body;
        const TESK::HTTP_RESULT result = TESK::HTTP_GET_STRING(
            "https://127.0.0.1:" + std::to_string(server.port) + "/", body, trusted);
        EXPECT_EQ(result.error, TESK::HTTP_OK) << result.cause;
        EXPECT_EQ(body, "secret");
    }
    {
        // The redirect points to a server that really listens, so a failed connection cannot be
        // mistaken for the refusal expected below.
        CANNED_SERVER plain(std::vector<ANSWER>{ANSWER{}});
        TLS_SERVER server("HTTP/1.1 302 Found\r\nLocation: " + plain.URL("/clear") +
                          "\r\nContent-Length: 0\r\n\r\n");
        ASSERT_TRUE(server.ready);
        std::string body;
        const TESK::HTTP_RESULT result = TESK::HTTP_GET_STRING(
            "https://127.0.0.1:" + std::to_string(server.port) + "/", body, trusted);
        EXPECT_EQ(result.error, TESK::HTTP_ERROR_REDIRECT) << result.cause;
        EXPECT_NE(result.cause.find("https to http"), std::string::npos) << result.cause;
    }
    {
        // The server is set up as before but the client is not given the test CA, so the error has
        // to come from checking the certificate.
        TLS_SERVER server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        ASSERT_TRUE(server.ready);
        std::string body;
        const TESK::HTTP_RESULT result = TESK::HTTP_GET_STRING(
            "https://127.0.0.1:" + std::to_string(server.port) + "/", body, QUICK());
        EXPECT_EQ(result.error, TESK::HTTP_ERROR_TLS) << "the test CA is not in the system's store";
    }
}
#endif

TEST(HttpGet, RefusesWhatItCannotFetch) {
    std::string body;
    EXPECT_EQ(TESK::HTTP_GET_STRING("ftp://h/x", body, QUICK()).error, TESK::HTTP_ERROR_URL);
    EXPECT_EQ(TESK::HTTP_GET_STRING("not a url", body, QUICK()).error, TESK::HTTP_ERROR_URL);
    TESK::HTTP_OPTIONS bad_field = QUICK();
    bad_field.fields = {{"X", "a\r\nb"}};
    // The URL is valid and its server reachable, which leaves the line break in the field's value
    // as the only reason to fail.
    CANNED_SERVER server(std::vector<ANSWER>{ANSWER{}});
    EXPECT_EQ(TESK::HTTP_GET_STRING(server.URL("/"), body, bad_field).error,
              TESK::HTTP_ERROR_REQUEST);
    // A port nobody listens on.
    TESK_TEST::PLAIN_LISTENER closed_port;
    // Opening a listener yields a port that was free; closing it again leaves nobody there, so
    // connecting to it fails.
    const std::uint16_t port = closed_port.port;
    TESK_TEST::CLOSE_FD(closed_port.fd);
    EXPECT_EQ(TESK::HTTP_GET_STRING("http://127.0.0.1:" + std::to_string(port) + "/", body, QUICK())
                  .error,
              TESK::HTTP_ERROR_CONNECT);
}

// Gives each test a new folder holding nothing but its own files, so that counting the entries
// reveals any temporary file left behind.
class HttpGetFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // A folder of this run's own: tests run in parallel processes whose
        // seeds and heap addresses may be equal (a sanitizer's allocator is
        // deterministic), so the name is random and must be new.
        std::random_device random;
        // create_directory returns false when the folder already exists, so a name in use leads to
        // another draw and never to a shared folder.
        do {
            folder = fs::temp_directory_path() /
                     ("tesknet-get-file-" + std::to_string(random()) + "-" +
                      std::to_string(random()));
        } while (!fs::create_directory(folder));
        target = folder / "out.bin";
    }
    void TearDown() override { fs::remove_all(folder); }
    // A file that is missing or cannot be opened reads as an empty string, which differs from both
    // "old" and the body.
    std::string READ(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::size_t ENTRIES() {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }
    fs::path folder;
    fs::path target;
};

TEST_F(HttpGetFile, ReplacesTheFileOnlyAfterAWholeSuccess) {
    const std::string body = TESK_TEST::PATTERN(300000, 5);
    struct CASE {
        std::string name;
        ANSWER answer;
        TESK::HTTP_ERROR error;
    };
    // The cut-short case sends 300000 of the 400000 bytes announced, so a good part of the body
    // may have been received before the failure shows. The old file has to survive that, as well
    // as a complete reply with an error status.
    const std::vector<CASE> cases = {
        {"404",
         {{"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"}},
         TESK::HTTP_ERROR_STATUS},
        {"500", {{"HTTP/1.1 500 Oops\r\n\r\nerror page"}}, TESK::HTTP_ERROR_STATUS},
        {"cut short",
         {{"HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n" + body}},
         TESK::HTTP_ERROR_CLOSED},
        {"malformed chunk",
         {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}},
         TESK::HTTP_ERROR_REPLY},
        {"whole", {{"HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n", body}}, TESK::HTTP_OK},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // The stream is a temporary and closes at the end of this statement, so the old content is
        // on file and no handle is open when the download replaces it.
        std::ofstream(target, std::ios::binary | std::ios::trunc) << "old";
        CANNED_SERVER server({c.answer});
        const TESK::HTTP_RESULT result =
            TESK::HTTP_GET_FILE(server.URL("/f"), target.string(), QUICK(5.0));
        EXPECT_EQ(result.error, c.error) << result.cause;
        // A failure must leave the old content whole, not emptied or partly overwritten; only the
        // last case may change it.
        EXPECT_EQ(READ(target), c.error == TESK::HTTP_OK ? body : "old");
        EXPECT_EQ(ENTRIES(), 1u) << "a temporary file was left behind";
    }
}

TEST_F(HttpGetFile, UnwritableFolderIsASinkFailure) {
    // The reply is a valid one, so the missing folder is the only thing that can go wrong, and the
    // cause has to name the path.
    CANNED_SERVER server({{{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"}}});
    const TESK::HTTP_RESULT result =
        TESK::HTTP_GET_FILE(server.URL("/f"), (folder / "missing" / "out").string(), QUICK());
    EXPECT_EQ(result.error, TESK::HTTP_ERROR_SINK);
    EXPECT_NE(result.cause.find("missing"), std::string::npos) << result.cause;
}

}  // namespace
