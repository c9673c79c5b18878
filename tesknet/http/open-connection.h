// Opens `connection` to the URL's host and port, plain for http and through
// TLS for https, within the connection's connect time-out. HTTP_OK, or the
// failure with a one-line cause.
#pragma once

#include <string>

#include "tesknet/http.h"
#include "tesknet/socket.h"

namespace TESK {

HTTP_ERROR OPEN_HTTP_CONNECTION(SOCKET& connection, const HTTP_URL& url, std::string& cause);

}  // namespace TESK
