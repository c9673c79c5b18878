// One HTTP/1.0 GET: connects, queues the request with PUT_HTTP_REQUEST, prints
// the reply's status line and how many bytes followed it.
//
//   http_get HOST PORT PATH      e.g. http_get 127.0.0.1 8000 /index.html
#include <tesknet/socket.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: http_get HOST PORT PATH\n");
        return 2;
    }
    const std::string host = argv[1], path = argv[3];
    const auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));

    TESK::SOCKET web;
    const TESK::ERROR_CODE opened = web.OPEN_CLIENT(host, port);  // blocks until connected
    if (opened != TESK::ERROR_NONE) {
        std::fprintf(stderr, "http_get: %s\n", TESK::ERROR_TEXT(opened).c_str());
        return 1;
    }
    // "host/path"; the request line and its headers go out as one put.
    if (!web.PUT_HTTP_REQUEST(host + path, "GET", "")) {
        std::fprintf(stderr, "http_get: not a URL a request can carry\n");
        return 1;
    }
    const std::string status = web.GET_LINE();   // waits for the first line
    const std::string rest = web.GET_UNTIL("");  // an empty delimiter reads until the server closes
    if (status.empty()) {
        std::fprintf(stderr, "http_get: the server closed without a reply\n");
        return 1;
    }
    std::printf("%s\n", status.c_str());
    std::printf("%zu more bytes: the headers and the body\n", rest.size());
    return 0;
}
