// tesknet's HTTP/1.1 client: a strict reply parser, a request writer, a
// reply reader over a connected SOCKET and a one-call fetch of a URL.
//
// Layers, each usable alone:
//   HTTP_REPLY_PARSER  bytes in, status line, fields and body out; no I/O,
//                      fed in pieces of any size (one byte at a time works).
//   HTTP11_REQUEST_TEXT / PUT_HTTP11_REQUEST  the request bytes.
//   HTTP_REPLY_READER  the parser over a connected SOCKET, every wait bounded.
//   HTTP_GET, HTTP_GET_STRING, HTTP_GET_FILE  a URL fetched in one call:
//                      connect (TLS for https), request, redirects, body.
//
// The client speaks one request per connection ("Connection: close"); it
// neither pipelines nor keeps connections alive. Bodies go to a caller-given
// sink in pieces as they arrive, so a body of any size takes bounded memory.
//
// Conventions: true is -1, false is 0; failures are returned, never thrown
// (but std::bad_alloc). Every refusal carries a one-line printable cause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace TESK {

class SOCKET;

// What went wrong. HTTP_ERROR_TEXT gives a short description of each; a
// result's `cause` says more (which byte, which field, how many bytes).
enum HTTP_ERROR : std::int32_t {
    HTTP_OK = 0,
    HTTP_ERROR_URL = 1,       // not an http:// or https:// URL this client can fetch
    HTTP_ERROR_RESOLVE = 2,   // the host name did not resolve
    HTTP_ERROR_CONNECT = 3,   // no connection (refused, unreachable, connect time-out)
    HTTP_ERROR_TLS = 4,       // TLS not built, handshake or verification refused
    HTTP_ERROR_TIMEOUT = 5,   // the server stayed silent longer than the time-out
    HTTP_ERROR_CLOSED = 6,    // the connection ended before the reply was complete
    HTTP_ERROR_REPLY = 7,     // a malformed reply, or one beyond the limits
    HTTP_ERROR_REDIRECT = 8,  // too many redirects, or one from https to http
    HTTP_ERROR_STATUS = 9,    // HTTP_GET_FILE: the final reply was not 2xx
    HTTP_ERROR_SINK = 10,     // the body's sink refused it (a full disk, say)
    HTTP_ERROR_REQUEST = 11,  // a request field holding CR, LF or NUL, or a bad method
};

// "malformed reply" and so on; an empty string for values outside the enum.
std::string HTTP_ERROR_TEXT(std::int32_t error);

// One header field as received: the name as the server spelled it, the value
// without its leading and trailing blanks.
struct HTTP_FIELD {
    std::string name;
    std::string value;
};

// Status line and fields of one reply. Repeated fields are kept, in order.
struct HTTP_REPLY {
    std::int32_t version_major = 0;
    std::int32_t version_minor = 0;
    std::int32_t status = 0;  // 0 until a status line was read
    std::string reason;
    std::vector<HTTP_FIELD> fields;

    // The value of the first field named `name` (ASCII letter case ignored),
    // or "" when there is none.
    std::string FIELD(const std::string& name) const;
    // Every value of the fields named `name`, in the order received.
    std::vector<std::string> FIELDS(const std::string& name) const;
    // true when a field named `name` is present.
    std::int32_t HAS_FIELD(const std::string& name) const;
};

// Bounds on what a reply may make the client hold. A reply beyond them is
// refused (HTTP_ERROR_REPLY), never cut.
struct HTTP_LIMITS {
    // Status lines and header fields of the whole reply together, the 1xx
    // replies before it and the chunked trailers included, CR LF counted.
    std::int32_t header_bytes = 64 * 1024;
    // Fields of the whole reply, 1xx replies and trailers included.
    std::int32_t field_count = 100;
};

// Takes one piece of the body; returns true (any nonzero) to go on, false
// (0) to stop the transfer (HTTP_ERROR_SINK).
using HTTP_BODY_SINK = std::function<std::int32_t(const char* data, std::size_t size)>;
// Body bytes so far, and the body's length when the reply declared one
// (Content-Length), else -1.
using HTTP_PROGRESS = std::function<void(std::uint64_t bytes, std::int64_t total)>;

// ---- reply parser ----------------------------------------------------------

// Where a parser stands.
enum HTTP_PARSE : std::int32_t {
    HTTP_PARSE_HEAD = 0,    // reading status line and fields
    HTTP_PARSE_BODY = 1,    // the head is complete (REPLY() is final); reading the body
    HTTP_PARSE_DONE = 2,    // the whole reply has been read
    HTTP_PARSE_FAILED = 3,  // refused: FAILURE() and CAUSE() say why
};

// A strict, incremental HTTP/1.x reply parser. Bytes are given in pieces of
// any size, split anywhere; the result does not depend on the split.
//
// Accepted: "HTTP/1.x" with one digit x, a three-digit status 100 to 599, a
// reason of visible bytes, blanks and bytes 128 to 255 (it may be missing
// with its blank); lines ended by CR LF; field names of token characters,
// the colon right after the name; values of the same bytes as a reason.
// 1xx replies (but 101) are read and dropped. The body is framed as RFC 9112
// says: none for a HEAD request, 1xx, 204 and 304; chunked when
// Transfer-Encoding is exactly "chunked" (chunk sizes in hex, extensions
// name[=token or quoted string] checked and dropped, trailers checked,
// counted against the limits and dropped); Content-Length bytes; otherwise
// up to the end of the connection. Bytes after the end of a framed body are
// left unread: they are not part of the reply.
//
// Refused, with a cause: any other version (HTTP/2 text, HTTP/0.9 bodies
// without a status line), a status out of range or of other than three
// digits, bare CR or bare LF line ends, control bytes in the status line or
// a field, a blank or another byte before a field's colon, an empty field
// name, folded (obsolete) continuation lines, a Content-Length that is not
// all digits, beyond 2^63-1, or given twice, Content-Length beside
// Transfer-Encoding, any transfer coding but a single final "chunked", a
// chunk size that is not hex or beyond 2^63-1, chunk data not followed by CR
// LF, a malformed extension, 101 Switching Protocols (never asked for), and
// a head beyond the limits.
class HTTP_REPLY_PARSER {
  public:
    // `head_request` true: the request was HEAD, so the reply has no body,
    // whatever its fields say.
    explicit HTTP_REPLY_PARSER(const HTTP_LIMITS& limits = HTTP_LIMITS(),
                               std::int32_t head_request = 0);

    // Takes bytes from `data`, returns how many it took. While reading the
    // head it takes bytes up to the end of the head and stops there (so a
    // caller can look at REPLY() before the body); while reading the body it
    // hands body bytes to `sink` (an empty sink drops them) and takes bytes up
    // to the end of the reply. After DONE or FAILED it takes none.
    std::size_t FEED(const char* data, std::size_t size, const HTTP_BODY_SINK& sink);
    // The connection has ended: a body read to the end of the connection is
    // complete (DONE); anything else unfinished fails with HTTP_ERROR_CLOSED.
    void END();

    HTTP_PARSE STATE() const { return state_; }
    // Status and fields; final once STATE() is BODY or DONE.
    const HTTP_REPLY& REPLY() const { return reply_; }
    // HTTP_OK unless FAILED.
    HTTP_ERROR FAILURE() const { return error_; }
    const std::string& CAUSE() const { return cause_; }
    // The body's declared length (Content-Length; 0 for a reply without a
    // body), or -1 when it is chunked or runs to the end of the connection.
    std::int64_t BODY_LENGTH() const { return body_length_; }
    // Body bytes handed to the sink so far.
    std::uint64_t BODY_BYTES() const { return body_bytes_; }

  private:
    enum class AT : std::uint8_t;
    bool STEP(char c);
    bool REFUSE(const std::string& cause, HTTP_ERROR error = HTTP_ERROR_REPLY);
    bool HEAD_BYTE();
    bool END_FIELD();
    bool END_HEAD();
    bool SET_CONTENT_LENGTH(const std::string& value);
    bool TAKE_BODY(const char* data, std::size_t size, const HTTP_BODY_SINK& sink);
    void START_STATUS();
    std::string WHERE() const;

    HTTP_LIMITS limits_;
    bool head_request_;
    HTTP_PARSE state_ = HTTP_PARSE_HEAD;
    AT at_;
    HTTP_ERROR error_ = HTTP_OK;
    std::string cause_;
    HTTP_REPLY reply_;
    std::string name_;
    std::string value_;
    std::int64_t header_bytes_ = 0;
    std::int32_t field_count_ = 0;
    bool in_trailer_ = false;
    std::int64_t content_length_ = -1;
    std::int64_t body_length_ = -1;
    std::uint64_t body_bytes_ = 0;
    std::uint64_t left_ = 0;  // of the Content-Length body or of the chunk
    std::int32_t digits_ = 0;
    std::int32_t chunk_line_bytes_ = 0;
    std::uint64_t bytes_fed_ = 0;
};

// ---- request writer --------------------------------------------------------

// One HTTP/1.1 request to write.
struct HTTP_REQUEST {
    std::string method = "GET";  // a token: letters, digits, !#$%&'*+-.^_`|~
    std::string host;            // as in the URL; an IPv6 address without brackets
    std::uint16_t port = 80;
    std::int32_t tls = 0;            // true for https: the default port is then 443
    std::string target = "/";        // path and query, starting with "/"
    std::vector<HTTP_FIELD> fields;  // extra fields, sent after the fixed ones
    std::string body;                // sent with its Content-Length when not empty
};

// The request's bytes: "METHOD target HTTP/1.1", Host (with ":port" when the
// port is not the scheme's default; IPv6 hosts in brackets), "User-Agent:
// tesknet/VERSION", "Accept: */*", "Connection: close", the extra fields,
// Content-Length when there is a body (also for an empty body of POST and
// PUT), an empty line and the body, with nothing after it. "" (refused) for
// a method that is not a token, a target not starting with "/" or holding a
// control byte or blank, a host holding a blank, control byte, "/" or "@",
// and an extra field whose name is not a token or whose name or value holds
// CR, LF or NUL.
std::string HTTP11_REQUEST_TEXT(const HTTP_REQUEST& request);
// Queues HTTP11_REQUEST_TEXT(request) on `connection` in one put. false,
// queuing nothing, when the text is refused or the put did not take it all.
std::int32_t PUT_HTTP11_REQUEST(SOCKET& connection, const HTTP_REQUEST& request);

// ---- URLs ------------------------------------------------------------------

struct HTTP_URL {
    std::int32_t tls = 0;      // true for https
    std::string host;          // without brackets for an IPv6 address
    std::uint16_t port = 80;   // the scheme's default when none is written
    std::string target = "/";  // path and query ("/" when empty); no fragment
};

// Splits "http://host[:port][/path][?query][#fragment]" (scheme letters in
// any case; https too; "[v6 address]" hosts; the fragment dropped). false,
// `url` untouched, for any other scheme, an empty host, user information
// ("user@"), a port out of 1..65535 and any blank or control byte.
std::int32_t PARSE_HTTP_URL(const std::string& text, HTTP_URL& url);
// The URL back as text, the port only when not the default.
std::string HTTP_URL_TEXT(const HTTP_URL& url);
// `reference` (a Location value: absolute, "//host/…", "/path" or relative
// to the base's folder, with "." and ".." segments) resolved against `base`.
// false, `resolved` untouched, when the result is not a URL PARSE_HTTP_URL
// takes.
std::int32_t RESOLVE_HTTP_URL(const HTTP_URL& base, const std::string& reference,
                              HTTP_URL& resolved);

// ---- reply reader ----------------------------------------------------------

// Reads one reply from a connected SOCKET (plain or TLS) with the parser,
// through SOCKET::GET_SOME. Each wait for bytes lasts at most the time-out
// given (0: no limit); a server that stays silent longer gives
// HTTP_ERROR_TIMEOUT. It holds one 64 KiB buffer.
class HTTP_REPLY_READER {
  public:
    HTTP_REPLY_READER(SOCKET& connection, const HTTP_LIMITS& limits = HTTP_LIMITS(),
                      std::int32_t head_request = 0);

    // Reads up to the end of the head (1xx replies skipped). HTTP_OK, or why
    // not (CAUSE()). A second call returns the first's result.
    HTTP_ERROR READ_HEAD(double timeout_seconds);
    // Reads the head if not read yet, then the body into `sink` (empty: the
    // body is dropped), calling `progress` (when set) after each piece.
    // HTTP_OK once the whole body has been delivered.
    HTTP_ERROR READ_BODY(const HTTP_BODY_SINK& sink, double timeout_seconds,
                         const HTTP_PROGRESS& progress = HTTP_PROGRESS());

    const HTTP_REPLY& REPLY() const { return parser_.REPLY(); }
    const std::string& CAUSE() const { return cause_; }
    std::int64_t BODY_LENGTH() const { return parser_.BODY_LENGTH(); }
    std::uint64_t BODY_BYTES() const { return parser_.BODY_BYTES(); }

  private:
    HTTP_ERROR PUMP(const HTTP_BODY_SINK& sink, double timeout_seconds,
                    const HTTP_PROGRESS& progress, bool head_only);

    SOCKET& connection_;
    HTTP_REPLY_PARSER parser_;
    std::vector<char> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    HTTP_ERROR error_ = HTTP_OK;
    std::string cause_;
};

// ---- one call --------------------------------------------------------------

struct HTTP_OPTIONS {
    // The longest the client waits for anything: the lookup and connect (and
    // TLS handshake), then every silence of the server. Not a bound on the
    // whole transfer: a server that keeps sending is never cut off. 0 waits
    // without limit (and the connect as long as the system does).
    double timeout_seconds = 30.0;
    // Redirects (301, 302, 303, 307, 308 with a Location) followed at most;
    // one more is HTTP_ERROR_REDIRECT. 0 follows none (the 3xx is the reply).
    std::int32_t max_redirects = 10;
    HTTP_LIMITS limits;
    std::vector<HTTP_FIELD> fields;  // extra request fields
    HTTP_PROGRESS progress;          // called after each piece of the body
    // https: the roots (a PEM file) to trust instead of the system's store;
    // empty trusts the system's store. Certificates are always verified.
    std::string tls_trust_file;
};

struct HTTP_RESULT {
    HTTP_ERROR error = HTTP_OK;
    std::string cause;             // one printable line when error is not HTTP_OK
    HTTP_REPLY reply;              // the last reply's head (status 0 when none came)
    std::string url;               // the URL last requested, after the redirects
    std::uint64_t body_bytes = 0;  // delivered to the sink
};

// GETs `url` and gives the final reply's body, whatever its status, to `sink`
// (bodies of redirects are dropped). HTTP_OK in `error` when the whole reply
// was read; the status is then in `reply`. Redirects from https to http are
// refused (HTTP_ERROR_REDIRECT). https needs a TLS build (HTTP_ERROR_TLS
// otherwise). Every connection is unpaced (SET_PACED(0)).
HTTP_RESULT HTTP_GET(const std::string& url, const HTTP_BODY_SINK& sink,
                     const HTTP_OPTIONS& options = HTTP_OPTIONS());
// HTTP_GET into `body` (replaced; left empty on a failure).
HTTP_RESULT HTTP_GET_STRING(const std::string& url, std::string& body,
                            const HTTP_OPTIONS& options = HTTP_OPTIONS());
// HTTP_GET into the file `path`: the body goes to a new temporary file in the
// same folder, renamed to `path` (replacing it) once the whole body of a 2xx
// reply is in. Any failure, a non-2xx reply included (HTTP_ERROR_STATUS, the
// cause holding status and reason), leaves `path` as it was and no temporary
// file behind. A file that cannot be created, written or renamed gives
// HTTP_ERROR_SINK.
HTTP_RESULT HTTP_GET_FILE(const std::string& url, const std::string& path,
                          const HTTP_OPTIONS& options = HTTP_OPTIONS());

}  // namespace TESK
