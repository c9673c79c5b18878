// A datagram echo on loopback: the server answers each datagram to its
// sender, the client sends three and reads three replies. Each PUT_DATAGRAM
// goes out alone and each GET_DATAGRAM takes exactly one datagram.
#include <tesknet/socket.h>

#include <cstdio>
#include <string>
#include <thread>

int main() {
    TESK::SOCKET server, client;
    server.OPEN_DATAGRAM(0);  // any local address, a port the system chooses
    TESK::ADDRESS_RECORD to = server.ADDRESS();
    to.ipv4 = TESK::RESOLVE("127.0.0.1");
    client.OPEN_DATAGRAM(0);
    client.SET_DESTINATION(to);

    std::thread echo([&] {
        std::string message;
        TESK::ADDRESS_RECORD from{};
        for (int i = 0; i < 3 && server.GET_DATAGRAM(message, &from, 5.0); ++i) {
            server.SET_DESTINATION(from);  // replies go back to whoever sent
            server.PUT_DATAGRAM(message.data(), static_cast<std::int32_t>(message.size()));
        }
    });
    int replies = 0;
    for (const std::string text : {"one", "two", "three"}) {
        client.PUT_DATAGRAM(text.data(), static_cast<std::int32_t>(text.size()));
        std::string reply;
        if (client.GET_DATAGRAM(reply, nullptr, 5.0) && reply == text) ++replies;
        std::printf("sent \"%s\", got back \"%s\"\n", text.c_str(), reply.c_str());
    }
    echo.join();
    std::printf("%d of 3 datagrams echoed whole\n", replies);
    return replies == 3 ? 0 : 1;
}
