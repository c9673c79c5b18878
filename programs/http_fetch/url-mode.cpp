// http_fetch URL [-o FILE]: the library's one-call GET into a file, with a
// progress line on a terminal and one exit status for each kind of failure.

#include "url-mode.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "progress-line.h"
#include "tesknet/http.h"
#include "tesknet/version.h"

namespace HTTP_FETCH {

namespace {

// These values are repeated in the exit status table of USAGE, so the two must change together.
constexpr int EXIT_OK = 0;
constexpr int EXIT_INTERNAL = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NETWORK = 3;
constexpr int EXIT_TLS = 4;
constexpr int EXIT_HTTP_STATUS = 5;
constexpr int EXIT_BAD_REPLY = 6;
constexpr int EXIT_REDIRECT = 7;
constexpr int EXIT_FILE = 8;

constexpr char USAGE[] =
    "usage: http_fetch URL [-o FILE] [--timeout SECONDS] [--cacert FILE]\n"
    "       http_fetch --help | --version\n"
    "       http_fetch            (no arguments: fetch /pics/glow.png into thing.png)\n"
    "\n"
    "Downloads URL (http://, or https:// when built with TLS) into FILE, by default\n"
    "the last segment of the URL's path, or index.html. Redirects are followed (at\n"
    "most 10, never from https to http). The body goes to a temporary file beside\n"
    "FILE, renamed to FILE once the whole body of a 2xx reply is in, so a failed\n"
    "download leaves FILE as it was. --timeout bounds every wait: the connect and\n"
    "each silence of the server (default 30 s). https verifies the server's\n"
    "certificate against the system's roots, or against the PEM file --cacert\n"
    "names.\n"
    "\n"
    "Exit status:\n"
    "  0  downloaded (2xx reply)\n"
    "  2  bad arguments or URL\n"
    "  3  network failure: no lookup, no connection, time-out, connection cut short\n"
    "  4  TLS failure (or https without TLS in this build)\n"
    "  5  the server answered with a non-2xx status\n"
    "  6  malformed reply\n"
    "  7  too many redirects, or a redirect from https to http\n"
    "  8  FILE could not be written (a full disk, no permission)\n";

// Folds the library's error codes into the fewer statuses the command promises; a code without a
// case of its own ends as EXIT_INTERNAL.
int EXIT_STATUS(TESK::HTTP_ERROR error) {
    switch (error) {
        case TESK::HTTP_OK:
            return EXIT_OK;
        case TESK::HTTP_ERROR_URL:
            // The URL is itself an argument, so a bad one counts as a usage error.
            return EXIT_USAGE;
        case TESK::HTTP_ERROR_RESOLVE:
        case TESK::HTTP_ERROR_CONNECT:
        case TESK::HTTP_ERROR_TIMEOUT:
        case TESK::HTTP_ERROR_CLOSED:
            return EXIT_NETWORK;
        case TESK::HTTP_ERROR_TLS:
            return EXIT_TLS;
        case TESK::HTTP_ERROR_STATUS:
            return EXIT_HTTP_STATUS;
        case TESK::HTTP_ERROR_REPLY:
            return EXIT_BAD_REPLY;
        case TESK::HTTP_ERROR_REDIRECT:
            return EXIT_REDIRECT;
        case TESK::HTTP_ERROR_SINK:
            return EXIT_FILE;
        default:
            return EXIT_INTERNAL;
    }
}

int USAGE_ERROR(const std::string& message) {
    std::fprintf(stderr, "http_fetch: %s (see http_fetch --help)\n", message.c_str());
    return EXIT_USAGE;
}

// The last segment of the URL's path, or index.html where that names no file.
std::string DEFAULT_FILE(const TESK::HTTP_URL& url) {
    // The query goes first, since it may hold slashes: "/a/b.png?x=/1" is cut to "/a/b.png", which
    // then gives "b.png". Without a '?', find returns npos and substr keeps everything.
    const std::string path = url.target.substr(0, url.target.find('?'));
    const std::string last = path.substr(path.rfind('/') + 1);
    // A path such as "/" or "/dir/" leaves an empty segment, and the dot names are directories, so
    // none of them can be written as a file.
    if (last.empty() || last == "." || last == "..") return "index.html";
    return last;
}

// The whole text has to be the number, so "5s" fails while "1.5" passes. The range test also turns
// away NaN and infinity, for which strtod has spellings. `seconds` is overwritten even when the
// result is false.
bool PARSE_SECONDS(const std::string& text, double& seconds) {
    char* end = nullptr;
    seconds = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size() && seconds > 0 && seconds < 1e9;
}

}  // namespace

// Works in two passes over the arguments, then derives the file name, downloads and turns the
// result into an exit status. Nothing is fetched until every argument has been accepted.
int RUN_WITH_ARGUMENTS(int argc, char** argv) {
    std::string url_text, file;
    TESK::HTTP_OPTIONS options;
    // Help and version are looked for first, so they win over mistakes elsewhere on the line, and
    // even when they stand where an option's value would.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(USAGE, stdout);
            return EXIT_OK;
        }
        if (argument == "--version") {
            std::printf("http_fetch (tesknet) %s\n", TESKNET_VERSION_STRING);
            return EXIT_OK;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "-o" || argument == "--timeout" || argument == "--cacert") {
            if (i + 1 == argc) return USAGE_ERROR(argument + " needs a value");
            // Stepping i here consumes the value, so one that starts with a dash is taken as it
            // is: "-o -x" writes to a file called "-x".
            const std::string value = argv[++i];
            if (argument == "-o" || argument == "--cacert") {
                if (value.empty()) return USAGE_ERROR(argument + " needs a file name");
                (argument == "-o" ? file : options.tls_trust_file) = value;
            } else if (!PARSE_SECONDS(value, options.timeout_seconds)) {
                return USAGE_ERROR("--timeout takes a number of seconds above 0");
            }
        } else if (argument.starts_with("-")) {
            return USAGE_ERROR("unknown option " + argument);
        } else if (!url_text.empty()) {
            return USAGE_ERROR("one URL at a time");
        } else {
            url_text = argument;
        }
    }
    // An empty argument passes the loop as a URL and is caught here.
    if (url_text.empty()) return USAGE_ERROR("no URL");
    TESK::HTTP_URL url;
    // Parsing before the download reports a bad URL as a usage error and supplies the path that
    // DEFAULT_FILE needs.
    if (TESK::PARSE_HTTP_URL(url_text, url) == 0) {
        return USAGE_ERROR("not an http:// or https:// URL: " + url_text);
    }
    if (file.empty()) file = DEFAULT_FILE(url);

    PROGRESS_LINE progress;
    // The callback holds a reference to `progress`, which therefore has to outlive the download
    // call.
    options.progress = [&progress](std::uint64_t bytes, std::int64_t total) {
        progress.UPDATE(bytes, total);
    };
    const TESK::HTTP_RESULT result = TESK::HTTP_GET_FILE(url_text, file, options);
    // Cleared before the message is printed, so that the error does not land on top of a
    // half-drawn line; the destructor would run too late for that.
    progress.CLEAR();
    if (result.error != TESK::HTTP_OK) {
        std::fprintf(stderr, "http_fetch: %s\n", result.cause.c_str());
    }
    return EXIT_STATUS(result.error);
}

}  // namespace HTTP_FETCH
