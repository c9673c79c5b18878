// HTTP11_REQUEST_TEXT and PUT_HTTP11_REQUEST: one HTTP/1.1 request, built in
// memory and queued in one put.

#include <cstdint>
#include <limits>
#include <string>

#include "tesknet/http.h"
#include "tesknet/http/ascii.h"
#include "tesknet/socket.h"
#include "tesknet/version.h"

namespace TESK {

using namespace HTTP_ASCII;

namespace {
constexpr char CRLF[] = "\r\n";

// The explicit length 3 keeps the NUL in the search set; built from the bare literal, the string
// would stop before it.
bool HOLDS_LINE_BREAK_OR_NUL(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

// An empty result means the request was refused. Accepted text always holds at least a request
// line, so PUT_HTTP11_REQUEST can take emptiness as failure.
std::string HTTP11_REQUEST_TEXT(const HTTP_REQUEST& request) {
    if (!IS_TOKEN(request.method)) return std::string();
    if (!request.target.starts_with("/") || HOLDS_BLANK_OR_CONTROL(request.target)) {
        return std::string();
    }
    if (request.host.empty() || HOLDS_BLANK_OR_CONTROL(request.host) ||
        request.host.find_first_of("/@") != std::string::npos) {
        return std::string();
    }
    // Every field is checked before any text is built, because a line break in a value would end
    // its line and start another field.
    for (const HTTP_FIELD& field : request.fields) {
        if (!IS_TOKEN(field.name) || HOLDS_LINE_BREAK_OR_NUL(field.value)) return std::string();
    }

    // The port is kept apart from the host, so a colon in the host is taken as IPv6 and gets
    // brackets: "::1" with a non-default port 8080 becomes "[::1]:8080". The host must therefore
    // come without brackets.
    const bool v6 = request.host.find(':') != std::string::npos;
    std::string host = v6 ? "[" + request.host + "]" : request.host;
    const std::uint16_t default_port = DEFAULT_PORT(request.tls);
    if (request.port != default_port) host += ":" + std::to_string(request.port);

    std::string text = request.method + " " + request.target + " HTTP/1.1" + CRLF;
    text += "Host: " + host + CRLF;
    text += std::string("User-Agent: tesknet/") + TESKNET_VERSION_STRING + CRLF;
    text += std::string("Accept: */*") + CRLF;
    text += std::string("Connection: close") + CRLF;
    for (const HTTP_FIELD& field : request.fields) text += field.name + ": " + field.value + CRLF;
    // A POST or PUT says even an empty body's length, or a server may wait for one.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
        text += "Content-Length: " + std::to_string(request.body.size()) + CRLF;
    }
    text += CRLF;
    text += request.body;
    return text;
}

std::int32_t PUT_HTTP11_REQUEST(SOCKET& connection, const HTTP_REQUEST& request) {
    const std::string text = HTTP11_REQUEST_TEXT(request);
    if (text.empty()) return 0;
    // This test has to precede the cast, which could not hold a larger size in PUT_RAW's 32-bit
    // count.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return 0;
    const auto count = static_cast<std::int32_t>(text.size());
    // A put of fewer bytes than asked counts as failure.
    return connection.PUT_RAW(text.data(), count) == count ? -1 : 0;
}

}  // namespace TESK
