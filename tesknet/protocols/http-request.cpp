// PUT_HTTP_REQUEST: one HTTP/1.0 GET or POST request, queued in one piece.

#include <cstdint>
#include <limits>
#include <string>

#include "tesknet/net.h"
#include "tesknet/socket.h"

namespace TESK {

namespace {

constexpr std::int32_t TRUE_VALUE = -1;
constexpr std::int32_t FALSE_VALUE = 0;

constexpr char CRLF[] = "\r\n";
constexpr char SCHEME[] = "http://";

std::string UPPER_ASCII(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Control bytes and blanks would let a caller's URL end the request line
// early and smuggle in header lines or a second request.
bool HOLDS_UNSAFE_URL_BYTE(const std::string& url) {
    for (char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == 127) return true;
    }
    return false;
}

}  // namespace

std::int32_t SOCKET::PUT_HTTP_REQUEST(const std::string& url, const std::string& method,
                                      const std::string& post_data) {
    const std::string verb = UPPER_ASCII(method);
    const bool post = verb == "POST";
    if (!post && verb != "GET") return FALSE_VALUE;
    if (HOLDS_UNSAFE_URL_BYTE(url)) return FALSE_VALUE;

    std::string rest = url;
    while (rest.starts_with(SCHEME)) rest.erase(0, sizeof(SCHEME) - 1);
    const std::size_t slash = rest.find('/');
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);

    std::string request = verb + " " + path + " HTTP/1.0" + CRLF;
    request += "Host: " + HOST_PART(rest) + CRLF;
    request += std::string("Accept: text/html") + CRLF;
    request += std::string("User-Agent: morvel .01. Have a nice day!") + CRLF;
    request += std::string("Connection: Close") + CRLF;
    if (post) {
        request += std::string("Content-Type: application/x-www-form-urlencoded") + CRLF;
        request += "Content-Length: " + std::to_string(post_data.size()) + CRLF + CRLF;
        request += post_data;
    }
    request += CRLF;

    // A request beyond 2 GiB cannot be handed over in one put; like a put on
    // a closed object, it then queues nothing.
    if (request.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return TRUE_VALUE;
    }
    const auto count = static_cast<std::int32_t>(request.size());
    PUT(reinterpret_cast<const std::uint8_t*>(request.data()), count, 0);
    return TRUE_VALUE;
}

}  // namespace TESK
