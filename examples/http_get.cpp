// One HTTP/1.1 GET with the reply reader: connects, queues the request with
// PUT_HTTP11_REQUEST, prints the reply's status line and fields as received
// and counts the body's bytes as they arrive (the body itself is not kept).
// Exits 0 for a 2xx reply, 1 for any other status and for every failure,
// which it names on standard error, 2 for bad arguments; a server that stays
// silent for IDLE_SECONDS (10 unless given) is given up on.
//
//   http_get HOST PORT PATH [IDLE_SECONDS]   e.g. http_get 127.0.0.1 8000 /index.html
#include <tesknet/http.h>
#include <tesknet/socket.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr double DEFAULT_IDLE_SECONDS = 10.0;

// The number in `text` when all of it is one and it lies in [low, high];
// NaN otherwise.
double NUMBER_IN(const char* text, double low, double high) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= low && value <= high)) return NAN;
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    const double port = argc >= 4 ? NUMBER_IN(argv[2], 1, 65535) : NAN;
    const double idle_seconds = argc == 5 ? NUMBER_IN(argv[4], 0.001, 86400) : DEFAULT_IDLE_SECONDS;
    if ((argc != 4 && argc != 5) || std::isnan(port) || port != std::floor(port) ||
        std::isnan(idle_seconds)) {
        std::fprintf(stderr,
                     "usage: http_get HOST PORT PATH [IDLE_SECONDS]\n"
                     "  IDLE_SECONDS: how long connecting and each wait for the server's\n"
                     "  bytes may last before http_get gives up (default 10)\n");
        return 2;
    }
    TESK::HTTP_REQUEST request;
    request.host = argv[1];
    request.port = static_cast<std::uint16_t>(port);
    request.target = argv[3];

    TESK::SOCKET web;
    web.SET_CONNECT_TIMEOUT(idle_seconds);
    if (web.OPEN_CLIENT(request.host, request.port) != TESK::ERROR_NONE) {
        std::fprintf(stderr, "http_get: %s\n", web.ERROR_DETAIL().c_str());
        return 1;
    }
    if (!TESK::PUT_HTTP11_REQUEST(web, request)) {
        std::fprintf(stderr, "http_get: not a request that can be written\n");
        return 1;
    }

    TESK::HTTP_REPLY_READER reader(web);
    if (reader.READ_HEAD(idle_seconds) != TESK::HTTP_OK) {
        std::fprintf(stderr, "http_get: %s\n", reader.CAUSE().c_str());
        return 1;
    }
    const TESK::HTTP_REPLY& reply = reader.REPLY();
    std::printf("HTTP/%d.%d %d %s\n", reply.version_major, reply.version_minor, reply.status,
                reply.reason.c_str());
    for (const TESK::HTTP_FIELD& field : reply.fields) {
        std::printf("%s: %s\n", field.name.c_str(), field.value.c_str());
    }
    // A sink that only counts: the body can be of any size.
    const TESK::HTTP_BODY_SINK count_only = [](const char*, std::size_t) { return -1; };
    if (reader.READ_BODY(count_only, idle_seconds) != TESK::HTTP_OK) {
        std::fprintf(stderr, "http_get: %s\n", reader.CAUSE().c_str());
        return 1;
    }
    std::printf("%llu bytes of body\n", static_cast<unsigned long long>(reader.BODY_BYTES()));
    return reply.status >= 200 && reply.status <= 299 ? 0 : 1;
}
