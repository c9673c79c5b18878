// HTTP_REPLY's field lookups and the texts of HTTP_ERROR.

#include <string>
#include <vector>

#include "tesknet/http.h"
#include "tesknet/http/ascii.h"

namespace TESK {

// Looks up fields in a reply by name, ignoring case, and gives error codes their fixed texts. The
// lookups scan the list in the order it was received, so FIELD takes the first of several fields
// with one name and FIELDS returns them all in that order. Absence is not an error: the lookups
// answer it with an empty string, an empty list or 0.
std::string HTTP_REPLY::FIELD(const std::string& name) const {
    for (const HTTP_FIELD& field : fields) {
        if (HTTP_ASCII::SAME_IGNORING_CASE(field.name, name)) return field.value;
    }
    return std::string();
}

std::vector<std::string> HTTP_REPLY::FIELDS(const std::string& name) const {
    std::vector<std::string> values;
    for (const HTTP_FIELD& field : fields) {
        if (HTTP_ASCII::SAME_IGNORING_CASE(field.name, name)) values.push_back(field.value);
    }
    return values;
}

// Tells an absent field from an empty one, for which FIELD returns the same empty string; END_HEAD
// needs this to refuse an empty Transfer-Encoding.
std::int32_t HTTP_REPLY::HAS_FIELD(const std::string& name) const {
    for (const HTTP_FIELD& field : fields) {
        if (HTTP_ASCII::SAME_IGNORING_CASE(field.name, name)) return -1;
    }
    return 0;
}

std::string HTTP_ERROR_TEXT(std::int32_t error) {
    switch (error) {
        case HTTP_OK:
            return "no error";
        case HTTP_ERROR_URL:
            return "not a URL this client can fetch";
        case HTTP_ERROR_RESOLVE:
            return "the host name did not resolve";
        case HTTP_ERROR_CONNECT:
            return "could not connect";
        case HTTP_ERROR_TLS:
            return "TLS failed";
        case HTTP_ERROR_TIMEOUT:
            return "the server stayed silent too long";
        case HTTP_ERROR_CLOSED:
            return "the connection ended before the reply was complete";
        case HTTP_ERROR_REPLY:
            return "malformed reply";
        case HTTP_ERROR_REDIRECT:
            return "redirect refused";
        case HTTP_ERROR_STATUS:
            return "the server answered with an error status";
        case HTTP_ERROR_SINK:
            return "the body could not be stored";
        case HTTP_ERROR_REQUEST:
            return "the request cannot be written";
        // The parameter is a plain integer, so values without a text can arrive.
        default:
            return std::string();
    }
}

}  // namespace TESK
