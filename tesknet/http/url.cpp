// http:// and https:// URLs: split, written back, and a redirect's Location
// resolved against the URL it came from.

#include <cstdint>
#include <string>
#include <vector>

#include "tesknet/http.h"
#include "tesknet/http/ascii.h"

namespace TESK {

using namespace HTTP_ASCII;

namespace {

bool PARSE_PORT(const std::string& text, std::uint16_t& port) {
    // Five digits keep the value at 99999 or less, so the sum cannot overflow; "65536" passes here
    // and fails the range test below. Leading zeros count as digits: "00080" is 80, "000080" is
    // refused.
    if (text.empty() || text.size() > 5) return false;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (!IS_DIGIT(c)) return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// Reads url.tls for the default port, so the caller sets that first. The host is written before
// all checks are done, so a failure can leave `url` half filled; PARSE_HTTP_URL passes a local for
// that reason.
bool PARSE_AUTHORITY(const std::string& authority, HTTP_URL& url) {
    if (authority.empty() || authority.find('@') != std::string::npos) return false;
    std::string port_text;
    bool has_port = false;
    if (authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos || close == 1) return false;
        url.host = authority.substr(1, close - 1);
        if (url.host.find(':') == std::string::npos ||
            url.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
            return false;
        }
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            has_port = true;
            port_text = after.substr(1);
        }
    } else {
        // The split is at the first colon, so "a:b:c" leaves "b:c" as the port text, which
        // PARSE_PORT refuses.
        const std::size_t colon = authority.find(':');
        url.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            has_port = true;
            port_text = authority.substr(colon + 1);
        }
        if (url.host.empty() || url.host.find_first_of(":[]") != std::string::npos) return false;
    }
    // The default goes in first and stays when no port is given. A colon with nothing after it
    // ("host:") is refused, since PARSE_PORT takes no empty text.
    url.port = DEFAULT_PORT(url.tls);
    return !has_port || PARSE_PORT(port_text, url.port);
}

// RFC 3986's removal of "." and ".." segments from a path (before its query).
std::string WITHOUT_DOT_SEGMENTS(const std::string& target) {
    const std::size_t query = target.find('?');
    const std::string path = target.substr(0, query);
    // The query is set aside and put back unchanged, so dots and slashes inside it are not treated
    // as segments.
    const std::string rest = query == std::string::npos ? std::string() : target.substr(query);
    std::vector<std::string> kept;
    std::size_t from = 1;  // after the leading "/"
    bool ends_in_folder = false;
    // With "<=" a trailing slash yields one last empty segment, which keeps it: "/a/" gives "a"
    // and "", joined again as "/a/".
    while (from <= path.size()) {
        std::size_t slash = path.find('/', from);
        if (slash == std::string::npos) slash = path.size();
        const std::string segment = path.substr(from, slash - from);
        const bool last = slash == path.size();
        ends_in_folder = false;
        if (segment == "..") {
            // A ".." with nothing left to remove is dropped, so "/../x" becomes "/x".
            if (!kept.empty()) kept.pop_back();
            ends_in_folder = last;
        } else if (segment == ".") {
            ends_in_folder = last;
        } else {
            kept.push_back(segment);
        }
        from = slash + 1;
    }
    std::string result;
    for (const std::string& segment : kept) result += "/" + segment;
    // A final "." or ".." names a folder and keeps its slash: "/a/b/.." leaves "a" and becomes
    // "/a/".
    if (ends_in_folder || result.empty()) result += "/";
    return result + rest;
}

}  // namespace

std::int32_t PARSE_HTTP_URL(const std::string& text, HTTP_URL& url) {
    if (HOLDS_BLANK_OR_CONTROL(text)) return 0;
    const std::size_t scheme_end = text.find("://");
    if (scheme_end == std::string::npos) return 0;
    const std::string scheme = LOWER(text.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return 0;
    HTTP_URL parsed;
    parsed.tls = scheme == "https" ? -1 : 0;
    const std::size_t authority_start = scheme_end + 3;
    std::size_t authority_end = text.find_first_of("/?#", authority_start);
    if (authority_end == std::string::npos) authority_end = text.size();
    if (!PARSE_AUTHORITY(text.substr(authority_start, authority_end - authority_start), parsed)) {
        return 0;
    }
    std::string target = text.substr(authority_end);
    target = target.substr(0, target.find('#'));
    if (!target.starts_with("/")) target = "/" + target;
    parsed.target = target;
    // Assigned last, so a failed parse leaves the caller's object as it was, and RESOLVE_HTTP_URL
    // works with one object as both base and result.
    url = parsed;
    return -1;
}

std::string HTTP_URL_TEXT(const HTTP_URL& url) {
    std::string text = url.tls != 0 ? "https://" : "http://";
    text += url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (url.port != DEFAULT_PORT(url.tls)) text += ":" + std::to_string(url.port);
    return text + url.target;
}

std::int32_t RESOLVE_HTTP_URL(const HTTP_URL& base, const std::string& reference,
                              HTTP_URL& resolved) {
    const std::string ref = reference.substr(0, reference.find('#'));
    std::size_t scheme_length = 0;
    while (scheme_length < ref.size() &&
           (IS_ALPHA(ref[scheme_length]) ||
            (scheme_length > 0 &&
             (IS_DIGIT(ref[scheme_length]) ||
              std::string("+-.").find(ref[scheme_length]) != std::string::npos)))) {
        ++scheme_length;
    }
    // A colon right after the scheme characters marks an absolute URL. "mailto:x" goes this way
    // and fails for want of "://", while "p?u=a:b" stops at "?" and stays relative.
    if (scheme_length > 0 && scheme_length < ref.size() && ref[scheme_length] == ':') {
        return PARSE_HTTP_URL(ref, resolved);
    }
    const std::string scheme = base.tls != 0 ? "https:" : "http:";
    if (ref.starts_with("//")) return PARSE_HTTP_URL(scheme + ref, resolved);

    HTTP_URL origin = base;
    origin.target = "/";
    const std::string prefix = HTTP_URL_TEXT(origin);  // ends in "/"
    // The query is cut off first so that a slash inside it is not taken for the last folder: base
    // "/a/b?x=/c" with "d" gives "/a/d".
    const std::string base_path = base.target.substr(0, base.target.find('?'));
    std::string target;
    if (ref.empty()) {
        // An empty reference, or one that was only a fragment, keeps the base's query too.
        target = base.target;
    } else if (ref[0] == '/') {
        target = ref;
    } else if (ref[0] == '?') {
        target = base_path + ref;
    } else {
        target = base_path.substr(0, base_path.rfind('/') + 1) + ref;
    }
    // The prefix loses its "/" because the cleaned target brings its own. Parsing the joined text
    // again applies the same checks as for an absolute URL.
    return PARSE_HTTP_URL(prefix.substr(0, prefix.size() - 1) + WITHOUT_DOT_SEGMENTS(target),
                          resolved);
}

}  // namespace TESK
