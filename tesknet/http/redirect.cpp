// REDIRECT_TARGET: RESOLVE_HTTP_URL with the one rule on schemes.

#include "tesknet/http/redirect.h"

#include <string>

namespace TESK {

// Resolves the Location into a local and assigns the output last, so `to` stays unchanged on
// failure and may be the same object as `from`, which is how HTTP_GET_WITH passes it.
HTTP_ERROR REDIRECT_TARGET(const HTTP_URL& from, const std::string& location, HTTP_URL& to,
                           std::string& cause) {
    HTTP_URL next;
    if (RESOLVE_HTTP_URL(from, location, next) == 0) {
        cause = "a redirect to a place this client cannot fetch: " + location;
        return HTTP_ERROR_REDIRECT;
    }
    if (from.tls != 0 && next.tls == 0) {
        cause = "refused a redirect from https to http: " + HTTP_URL_TEXT(next);
        return HTTP_ERROR_REDIRECT;
    }
    to = next;
    return HTTP_OK;
}

}  // namespace TESK
