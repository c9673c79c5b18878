// Where a redirect leads: `location` resolved against the URL that answered
// with it. HTTP_OK with `to` set, or HTTP_ERROR_REDIRECT with a cause for a
// Location this client cannot fetch and for a step from https to http
// (which would send the rest of the exchange in the clear).
#pragma once

#include <string>

#include "tesknet/http.h"

namespace TESK {

HTTP_ERROR REDIRECT_TARGET(const HTTP_URL& from, const std::string& location, HTTP_URL& to,
                           std::string& cause);

}  // namespace TESK
