// A line over TLS between two objects on loopback: a listener presenting
// CHAIN and KEY, a client trusting CA. tesknet's CI builds it as an outside
// project would, to show that the installed package brings OpenSSL along.
//
//   tls_program CHAIN KEY CA
#include <tesknet/socket.h>
#include <tesknet/version.h>

#include <cstdio>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 4 || !TESKNET_HAS_TLS) return 2;
    TESK::SOCKET listener, server, client;
    listener.SET_TLS_SERVER(argv[1], argv[2]);
    listener.OPEN_SERVER(TESK::RESOLVE("127.0.0.1"), 0, 1);
    std::thread accepting([&] { server.ACCEPT_FROM(listener, 10.0); });
    client.SET_TLS_TRUST(argv[3]);
    client.SET_CONNECT_TIMEOUT(10.0);
    const TESK::ERROR_CODE opened =
        client.OPEN_CLIENT_TLS("localhost", TESK::RECORD_PORT(listener.ADDRESS()));
    accepting.join();
    if (opened != TESK::ERROR_NONE) {
        std::fprintf(stderr, "%s\n", client.ERROR_DETAIL().c_str());
        return 1;
    }
    client.PUT_LINE("hello from tesknet " TESKNET_VERSION_STRING " over TLS");
    const std::string line = server.GET_LINE();
    std::printf("%s (%s)\n", line.c_str(), client.TLS_TEXT().c_str());
    return line.empty() ? 1 : 0;
}
