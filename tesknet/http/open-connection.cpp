// OPEN_HTTP_CONNECTION: the URL's host and port through the object's own
// openings.

#include "tesknet/http/open-connection.h"

#include <string>

#include "tesknet/net.h"

namespace TESK {

HTTP_ERROR OPEN_HTTP_CONNECTION(SOCKET& connection, const HTTP_URL& url, std::string& cause) {
    const std::string endpoint = url.host + " port " + std::to_string(url.port);
    if (url.tls != 0) {
        cause = "cannot fetch " + HTTP_URL_TEXT(url) + ": this build of tesknet has no TLS";
        return HTTP_ERROR_TLS;
    }
    const ERROR_CODE opened = connection.OPEN_CLIENT(url.host, url.port);
    if (opened == ERROR_NONE) return HTTP_OK;
    if (opened == ERROR_RESOLVE) {
        cause = "cannot resolve the host " + url.host;
        return HTTP_ERROR_RESOLVE;
    }
    cause = "cannot connect to " + endpoint + ": " + ERROR_TEXT(opened);
    return HTTP_ERROR_CONNECT;
}

}  // namespace TESK
