// A line-based chat on loopback: the server relays every line to every client.
// alice and bob each type from two threads, and the server's two relay threads
// put into both connections at once. Each put is one whole line, text and CR
// LF together, so no other thread's bytes land inside it.
#include <tesknet/socket.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>

constexpr int LINES = 200;  // per typing thread

// true when all 4 * LINES lines are "<sender> <n>", each sender counting from 0.
bool RECEIVE_ALL(TESK::SOCKET& me) {
    std::map<std::string, int> next;
    for (int i = 0; i < 4 * LINES; ++i) {
        const std::string line = me.GET_LINE();
        const std::size_t space = line.find(' ');
        if (space == std::string::npos ||
            line.substr(space + 1) != std::to_string(next[line.substr(0, space)]++)) {
            std::printf("broken line: \"%s\"\n", line.c_str());
            return false;
        }
    }
    return next.size() == 4;
}

int main() {
    TESK::SOCKET listener, alice, bob, to_alice, to_bob;
    // Loopback only, on a port the system chooses; ADDRESS() tells which.
    listener.OPEN_SERVER(TESK::RESOLVE("127.0.0.1"), 0, 8);
    const std::uint16_t port = TESK::RECORD_PORT(listener.ADDRESS());
    for (auto [client, server] : {std::pair{&alice, &to_alice}, {&bob, &to_bob}}) {
        if (client->OPEN_CLIENT("127.0.0.1", port) != TESK::ERROR_NONE ||
            !server->ACCEPT_FROM(listener, 5))
            return 1;
    }

    auto relay = [&](TESK::SOCKET& from) {  // the server: one thread per client
        while (true) {
            const std::string line = from.GET_LINE();
            if (line.empty() && from.IS_CLOSED()) return;  // the client left
            for (TESK::SOCKET* to : {&to_alice, &to_bob}) to->PUT_TEXT(line + "\r\n");
        }
    };
    std::thread relay_alice(relay, std::ref(to_alice)), relay_bob(relay, std::ref(to_bob));

    auto chat = [](TESK::SOCKET& me, const std::string& name, bool& ok) {
        auto type = [&](const std::string& who) {
            for (int i = 0; i < LINES; ++i) me.PUT_TEXT(who + " " + std::to_string(i) + "\r\n");
        };
        std::thread other_hand(type, name + ".left");
        type(name + ".right");
        other_hand.join();
        ok = RECEIVE_ALL(me);
        std::printf("%s received %d lines: %s\n", name.c_str(), 4 * LINES,
                    ok ? "all whole, in order" : "FAILED");
        me.CLOSE();
    };
    bool alice_ok = false, bob_ok = false;
    std::thread alice_thread(chat, std::ref(alice), "alice", std::ref(alice_ok));
    chat(bob, "bob", bob_ok);
    alice_thread.join();
    relay_alice.join(), relay_bob.join();
    return alice_ok && bob_ok ? 0 : 1;
}
