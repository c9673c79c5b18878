// An echo server holding a thousand clients on one engine: the engine's few
// I/O threads move every connection's bytes, and the server itself is one
// plain loop over its connections, with calls that never block on the
// network. The clients are engine objects of the same process.
#include <tesknet/engine.h>
#include <tesknet/socket.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

constexpr int CLIENTS = 1000;

int main() {
    TESK::ENGINE engine;  // one I/O thread per core, a few at most
    TESK::SOCKET listener(engine);
    if (listener.OPEN_SERVER(TESK::RESOLVE("127.0.0.1"), 0, 128) != TESK::ERROR_NONE) return 1;
    const std::uint16_t port = TESK::RECORD_PORT(listener.ADDRESS());

    std::atomic<bool> serving{true};
    std::thread server([&] {
        std::vector<std::unique_ptr<TESK::SOCKET>> connections;
        auto next = std::make_unique<TESK::SOCKET>(engine);
        while (serving) {
            // A new client within 1 ms, or on with the ones there are.
            if (next->ACCEPT_FROM(listener, 0.001)) {
                connections.push_back(std::move(next));
                next = std::make_unique<TESK::SOCKET>(engine);
            }
            for (auto& connection : connections) {
                char bytes[4096];
                // What is buffered now, without waiting (a negative time-out).
                const std::int32_t n = connection->GET_SOME(bytes, sizeof bytes, -1.0);
                if (n > 0) connection->PUT_RAW(bytes, n);
            }
        }
    });

    std::vector<std::unique_ptr<TESK::SOCKET>> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.push_back(std::make_unique<TESK::SOCKET>(engine));
        if (clients.back()->OPEN_CLIENT("127.0.0.1", port) != TESK::ERROR_NONE) return 1;
        clients.back()->PUT_LINE("hello from client " + std::to_string(i));
    }
    int echoed = 0;
    for (int i = 0; i < CLIENTS; ++i) {
        if (clients[i]->GET_LINE() == "hello from client " + std::to_string(i)) ++echoed;
    }
    std::printf("%d of %d clients echoed by one server loop on %d engine threads\n", echoed,
                CLIENTS, engine.THREADS());
    serving = false;
    server.join();
    return echoed == CLIENTS ? 0 : 1;
}
