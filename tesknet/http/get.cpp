// HTTP_GET and HTTP_GET_STRING: connect, request, follow redirects, read the
// final reply's body into the sink.

#include <string>

#include "tesknet/http.h"
#include "tesknet/http/get-with.h"
#include "tesknet/http/open-connection.h"
#include "tesknet/http/redirect.h"
#include "tesknet/socket.h"

namespace TESK {

namespace {

// Fetches a URL over a new connection for each hop: the URL is parsed, the connection opened, the
// request written and the head read, after which the hop either moves on to a redirect's target or
// hands the body to the sink. The plain and string forms both go through HTTP_GET_WITH, so
// redirects and failures are handled in one place. Failures leave through FAILED, which keeps what
// the result already holds, such as the URL of the hop that failed.
bool IS_REDIRECT(std::int32_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HTTP_RESULT FAILED(HTTP_RESULT result, HTTP_ERROR error, const std::string& cause) {
    result.error = error;
    result.cause = cause;
    return result;
}

}  // namespace

HTTP_RESULT HTTP_GET_WITH(const std::string& url_text, const HTTP_BODY_SINK& sink,
                          const HTTP_OPTIONS& options, const HTTP_HEAD_CHECK& on_head) {
    HTTP_RESULT result;
    result.url = url_text;
    HTTP_URL url;
    if (PARSE_HTTP_URL(url_text, url) == 0) {
        return FAILED(result, HTTP_ERROR_URL, "not an http:// or https:// URL: " + url_text);
    }
    // Counts the redirects already followed: with max_redirects at 2, two are taken and a third
    // redirect reply fails.
    for (std::int32_t redirects = 0;; ++redirects) {
        result.url = HTTP_URL_TEXT(url);
        SOCKET connection;
        connection.SET_PACED(0);
        connection.SET_CONNECT_TIMEOUT(options.timeout_seconds);
        connection.SET_TLS_TRUST(options.tls_trust_file);
        std::string cause;
        const HTTP_ERROR opened = OPEN_HTTP_CONNECTION(connection, url, cause);
        if (opened != HTTP_OK) return FAILED(result, opened, cause);

        HTTP_REQUEST request;
        request.host = url.host;
        request.port = url.port;
        request.tls = url.tls;
        request.target = url.target;
        request.fields = options.fields;
        if (PUT_HTTP11_REQUEST(connection, request) == 0) {
            return FAILED(result, HTTP_ERROR_REQUEST,
                          "a request field holds CR, LF or NUL, or its name is not a token");
        }
        HTTP_REPLY_READER reader(connection, options.limits);
        const HTTP_ERROR head = reader.READ_HEAD(options.timeout_seconds);
        // A failed head leaves an empty reply, not the one kept from the hop before.
        result.reply = head == HTTP_OK ? reader.REPLY() : HTTP_REPLY();
        if (head != HTTP_OK) return FAILED(result, head, reader.CAUSE());

        const std::string location = result.reply.FIELD("Location");
        // With max_redirects at 0 or below, or without a Location, a redirect status counts as the
        // final reply and goes on to on_head and the sink.
        if (IS_REDIRECT(result.reply.status) && !location.empty() && options.max_redirects > 0) {
            if (redirects >= options.max_redirects) {
                return FAILED(result, HTTP_ERROR_REDIRECT,
                              "more than " + std::to_string(options.max_redirects) + " redirects");
            }
            const HTTP_ERROR hop = REDIRECT_TARGET(url, location, url, cause);
            if (hop != HTTP_OK) return FAILED(result, hop, cause);
            // The redirect's own body stays unread; this hop's connection object ends with the
            // iteration.
            continue;
        }
        // The sink has seen nothing yet, so a refusal here leaves it untouched.
        if (on_head) {
            const HTTP_ERROR checked = on_head(result.reply, cause);
            if (checked != HTTP_OK) return FAILED(result, checked, cause);
        }
        const HTTP_ERROR body = reader.READ_BODY(sink, options.timeout_seconds, options.progress);
        // Set before the error check, so that a broken transfer still reports how much arrived.
        result.body_bytes = reader.BODY_BYTES();
        if (body != HTTP_OK) return FAILED(result, body, reader.CAUSE());
        return result;
    }
}

HTTP_RESULT HTTP_GET(const std::string& url, const HTTP_BODY_SINK& sink,
                     const HTTP_OPTIONS& options) {
    return HTTP_GET_WITH(url, sink, options, HTTP_HEAD_CHECK());
}

HTTP_RESULT HTTP_GET_STRING(const std::string& url, std::string& body,
                            const HTTP_OPTIONS& options) {
    body.clear();
    const HTTP_BODY_SINK sink = [&body](const char* data, std::size_t size) {
        body.append(data, size);
        // Nonzero means go on; TAKE_BODY ends the transfer on 0.
        return -1;
    };
    HTTP_RESULT result = HTTP_GET(url, sink, options);
    // A partial body must not pass for a whole one.
    if (result.error != HTTP_OK) body.clear();
    return result;
}

}  // namespace TESK
