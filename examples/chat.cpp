// A line-based chat on loopback: the server relays every line to every client.
// The server keeps one object per client in a std::deque (objects never move,
// so a std::vector of them does not compile; a deque's emplace_back never
// moves what it holds). Clients end their lines as real ones do: some with
// CR LF, some with a bare LF (as nc or Python's print to a socket do); the
// timed GET_LINE takes both. Every read has a time-out, so a silent peer
// costs a reader nothing and stalls no one, and no watchdog thread is needed:
// a client that hears nothing for TIMEOUT_SECONDS gives up and says so, and
// a relay ends when its client's stream ends.
#include <tesknet/socket.h>

#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

constexpr int CLIENTS = 4;
constexpr int LINES = 200;  // per client
constexpr double TIMEOUT_SECONDS = 10.0;

// true when all CLIENTS * LINES lines are "<sender> <n>", each sender counting
// from 0.
bool RECEIVE_ALL(TESK::SOCKET& me, const std::string& name) {
    std::map<std::string, int> next;
    for (int i = 0; i < CLIENTS * LINES; ++i) {
        std::string line;
        const std::int32_t got = me.GET_LINE(line, TIMEOUT_SECONDS);
        if (got != TESK::SOCKET::LINE_TAKEN) {
            std::printf(
                "%s: %s after %d lines\n", name.c_str(),
                got == TESK::SOCKET::LINE_TIMED_OUT ? "nothing for 10 s" : "the server left", i);
            return false;
        }
        const std::size_t space = line.find(' ');
        if (space == std::string::npos ||
            line.substr(space + 1) != std::to_string(next[line.substr(0, space)]++)) {
            std::printf("%s: broken line \"%s\"\n", name.c_str(), line.c_str());
            return false;
        }
    }
    return next.size() == CLIENTS;
}

int main() {
    TESK::SOCKET listener;
    // Loopback only, on a port the system chooses; ADDRESS() tells which.
    if (listener.OPEN_SERVER(TESK::RESOLVE("127.0.0.1"), 0, CLIENTS) != TESK::ERROR_NONE) {
        std::printf("cannot listen: %s\n", listener.ERROR_DETAIL().c_str());
        return 1;
    }
    const std::uint16_t port = TESK::RECORD_PORT(listener.ADDRESS());
    std::deque<TESK::SOCKET> clients, served;  // one served object per client
    for (int i = 0; i < CLIENTS; ++i) {
        TESK::SOCKET& client = clients.emplace_back();
        TESK::SOCKET& server_side = served.emplace_back();
        if (client.OPEN_CLIENT("127.0.0.1", port) != TESK::ERROR_NONE) {
            std::printf("cannot connect: %s\n", client.ERROR_DETAIL().c_str());
            return 1;
        }
        if (!server_side.ACCEPT_FROM(listener, TIMEOUT_SECONDS)) return 1;
    }

    // The server: one relay thread per client, until that client's stream ends.
    std::vector<std::thread> relays;
    for (TESK::SOCKET& from : served) {
        relays.emplace_back([&] {
            std::string line;
            while (from.GET_LINE(line, TIMEOUT_SECONDS) != TESK::SOCKET::LINE_ENDED) {
                if (line.empty()) continue;  // a time-out, or an empty line: nothing to relay
                for (TESK::SOCKET& to : served) to.PUT_LINE(line);
                line.clear();
            }
        });
    }

    // The clients: each types LINES lines, half of them with a bare LF, and
    // reads everyone's.
    std::vector<std::thread> people;
    std::deque<bool> ok(CLIENTS, false);
    for (int i = 0; i < CLIENTS; ++i) {
        people.emplace_back([&, i] {
            TESK::SOCKET& me = clients[static_cast<std::size_t>(i)];
            const std::string name = "client" + std::to_string(i);
            std::thread typing([&] {
                for (int n = 0; n < LINES; ++n) {
                    me.PUT_TEXT(name + " " + std::to_string(n) + (i % 2 == 0 ? "\n" : "\r\n"));
                }
            });
            ok[static_cast<std::size_t>(i)] = RECEIVE_ALL(me, name);
            typing.join();
            std::printf("%s received %d lines: %s\n", name.c_str(), CLIENTS * LINES,
                        ok[static_cast<std::size_t>(i)] ? "all whole, in order" : "FAILED");
        });
    }
    for (std::thread& person : people) person.join();
    for (TESK::SOCKET& client : clients) client.CLOSE();  // each relay sees its stream end
    for (std::thread& relay : relays) relay.join();
    for (const bool each : ok) {
        if (!each) return 1;
    }
    std::printf("every client received every line\n");
    return 0;
}
