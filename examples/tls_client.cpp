// A TLS client: connects to HOST:PORT over TLS, verifying the server's
// certificate against the system's roots (or CA_FILE) and its name, sends
// one HTTP/1.0 request for / and prints the session's description and the
// reply's first line. Exits 0 when a reply came, 1 on any failure, which it
// names on standard error (ERROR_DETAIL says why a handshake was refused).
//
//   tls_client HOST PORT [CA_FILE]      e.g. tls_client localhost 4433 ca.pem
#include <tesknet/socket.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: tls_client HOST PORT [CA_FILE]\n");
        return 2;
    }
    const std::string host = argv[1];
    TESK::SOCKET server;
    server.SET_CONNECT_TIMEOUT(10.0);
    if (argc == 4) server.SET_TLS_TRUST(argv[3]);
    const TESK::ERROR_CODE opened =
        server.OPEN_CLIENT_TLS(host, static_cast<std::uint16_t>(std::stoi(argv[2])));
    if (opened != TESK::ERROR_NONE) {
        // The cause names the failure itself ("TLS handshake failed: ...",
        // "refused by ..."), so ERROR_TEXT(opened) would only repeat it.
        std::fprintf(stderr, "tls_client: %s\n", server.ERROR_DETAIL().c_str());
        return 1;
    }
    std::printf("%s\n", server.TLS_TEXT().c_str());
    server.PUT_TEXT("GET / HTTP/1.0\r\nHost: " + host + "\r\n\r\n");
    const std::string status = server.GET_LINE();
    if (status.empty()) {
        std::fprintf(stderr, "tls_client: no reply\n");
        return 1;
    }
    std::printf("%s\n", status.c_str());
    return 0;
}
