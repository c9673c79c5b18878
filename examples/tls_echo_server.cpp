// A TLS echo server: listens on 127.0.0.1:PORT (0: the system chooses, and
// the port is printed), presents CHAIN and KEY (PEM files), and serves
// CLIENTS clients one after the other, sending each line back until the
// client closes. A client whose handshake fails is dropped by the accept,
// which goes on waiting.
//
//   tls_echo_server CHAIN KEY PORT CLIENTS
#include <tesknet/socket.h>

#include <cstdio>
#include <string>

namespace {

constexpr std::int32_t LOOPBACK = 0x0100007F;  // 127.0.0.1 in network byte order

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: tls_echo_server CHAIN KEY PORT CLIENTS\n");
        return 2;
    }
    TESK::SOCKET listener;
    if (listener.SET_TLS_SERVER(argv[1], argv[2]) != TESK::ERROR_NONE) {
        std::fprintf(stderr, "tls_echo_server: cannot load %s and %s\n", argv[1], argv[2]);
        return 1;
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(argv[3]));
    if (listener.OPEN_SERVER(LOOPBACK, port, 8) != TESK::ERROR_NONE) {
        std::fprintf(stderr, "tls_echo_server: %s\n", listener.ERROR_DETAIL().c_str());
        return 1;
    }
    std::printf("listening on port %u\n", TESK::RECORD_PORT(listener.ADDRESS()));
    std::fflush(stdout);
    for (int served = 0; served < std::stoi(argv[4]); ++served) {
        TESK::SOCKET client;
        if (client.ACCEPT_FROM(listener, 0) != -1) return 1;
        std::printf("client %d: %s\n", served + 1, client.TLS_TEXT().c_str());
        std::fflush(stdout);
        for (;;) {
            std::string line;
            // A time-out of 0 waits as long as it takes for a line or the end.
            if (client.GET_LINE(line, 0) != TESK::SOCKET::LINE_TAKEN) break;
            client.PUT_LINE(line);
        }
    }
    return 0;
}
