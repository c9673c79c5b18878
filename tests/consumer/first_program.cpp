// The README's first program: a line from one object to another over
// loopback. tesknet's CI builds it as an outside project would.
#include <tesknet/socket.h>
#include <tesknet/version.h>

#include <cstdio>

int main() {
    TESK::SOCKET listener, server, client;
    // Loopback only, on a port the system chooses; ADDRESS() tells which.
    listener.OPEN_SERVER(TESK::RESOLVE("127.0.0.1"), 0, 1);
    const std::uint16_t port = TESK::RECORD_PORT(listener.ADDRESS());
    client.OPEN_CLIENT("127.0.0.1", port);                          // blocks until connected
    server.ACCEPT_FROM(listener, 5.0);                              // waits up to 5 s for it
    client.PUT_LINE("hello from tesknet " TESKNET_VERSION_STRING);  // queues, returns at once
    const std::string line = server.GET_LINE();                     // waits for the whole line
    std::printf("%s\n", line.c_str());
    return line.empty() ? 1 : 0;
}
