// OPEN_HTTP_CONNECTION: the URL's host and port through the object's own
// openings.

#include "tesknet/http/open-connection.h"

#include <string>

#include "tesknet/net.h"

namespace TESK {

// Opens the socket with or without TLS as the URL asks, then turns the socket's error code into a
// TLS, resolve or connect failure with a readable cause. The socket's own detail is preferred to
// the general text for its code. A code that is neither a TLS nor a resolve error counts as a
// connect failure.
HTTP_ERROR OPEN_HTTP_CONNECTION(SOCKET& connection, const HTTP_URL& url, std::string& cause) {
    const std::string endpoint = url.host + " port " + std::to_string(url.port);
    const ERROR_CODE opened = url.tls != 0 ? connection.OPEN_CLIENT_TLS(url.host, url.port)
                                           : connection.OPEN_CLIENT(url.host, url.port);
    if (opened == ERROR_NONE) return HTTP_OK;
    const std::string detail = connection.ERROR_DETAIL();
    const std::string why = detail.empty() ? ERROR_TEXT(opened) : detail;
    if (opened == ERROR_TLS || opened == ERROR_TLS_VERIFY) {
        cause = "TLS with " + endpoint + " failed: " + why;
        return HTTP_ERROR_TLS;
    }
    if (opened == ERROR_RESOLVE) {
        cause = detail.empty() ? "cannot resolve the host " + url.host : detail;
        return HTTP_ERROR_RESOLVE;
    }
    cause =
        detail.empty() ? "cannot connect to " + endpoint + ": " + why : "cannot connect: " + detail;
    return HTTP_ERROR_CONNECT;
}

}  // namespace TESK
