// http_fetch: downloads /pics/glow.png from the web server HTTP_FETCH_HOST
// (fixed when the program is built) over HTTP/1.0 on port 80 and stores the
// body of the reply, everything after the first CR LF CR LF, in "thing.png"
// in the working directory. It takes no arguments, prints nothing and always
// exits with status 0; "thing.png" is created or emptied in every case.
//
// Choices:
// - A reply that holds no CR LF CR LF at all never ended its header, so it
//   has no body: "thing.png" is left empty. So is it after a failed lookup
//   or connection, which gives an empty reply.
// - A server that never closes the connection would keep the read waiting
//   for ever. A watchdog closes the connection once no byte has arrived for
//   IDLE_BOUND (measured from the moment the request is queued); the read
//   then returns what arrived, and the body so far is written. The bound is
//   on silence, not on the whole download: a server that keeps sending is
//   not cut off, however long the download takes.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "tesknet/socket.h"

#ifndef HTTP_FETCH_HOST
#define HTTP_FETCH_HOST "localhost"
#endif

namespace {

constexpr char HOST[] = HTTP_FETCH_HOST;
constexpr std::uint16_t PORT = 80;
constexpr char PATH[] = "/pics/glow.png";
constexpr char OUTPUT_FILE[] = "thing.png";
constexpr char HEADER_END[] = "\r\n\r\n";

constexpr std::chrono::seconds IDLE_BOUND{10};
// An arrival moves the receive indices and they stay moved for at least one
// receive-worker cycle (1 ms); sampling four times as often sees it.
constexpr std::chrono::microseconds WATCH_STEP{250};

// Closes `connection` once its receive indices have stood still for
// IDLE_BOUND, unless a stop is requested first.
void WATCH_FOR_SILENCE(std::stop_token stop, TESK::SOCKET& connection) {
    auto last_start = connection.recv_start.load();
    auto last_end = connection.recv_end.load();
    auto last_arrival = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        std::this_thread::sleep_for(WATCH_STEP);
        const auto start = connection.recv_start.load();
        const auto end = connection.recv_end.load();
        const auto now = std::chrono::steady_clock::now();
        if (start != last_start || end != last_end) {
            last_start = start;
            last_end = end;
            last_arrival = now;
        } else if (now - last_arrival >= IDLE_BOUND) {
            connection.CLOSE();
            return;
        }
    }
}

std::string BODY_OF(const std::string& reply) {
    const std::size_t header_end = reply.find(HEADER_END);
    if (header_end == std::string::npos) return std::string();
    return reply.substr(header_end + sizeof(HEADER_END) - 1);
}

// Creates or empties the output file and writes `body` in one write; a file
// that cannot be opened is left alone.
void STORE(const std::string& body) {
    std::ofstream output(OUTPUT_FILE, std::ios::binary | std::ios::trunc);
    if (output) output.write(body.data(), static_cast<std::streamsize>(body.size()));
}

// Fetches the reply (or what arrived before the server fell silent) and
// stores its body while the connection still exists.
void FETCH_AND_STORE() {
    TESK::SOCKET connection;
    connection.OPEN_CLIENT(std::string(HOST), PORT);
    connection.PUT_HTTP_REQUEST(std::string(HOST) + PATH, "GET", "");
    // Declared after the connection, so it is stopped and joined first.
    std::jthread watchdog;
    try {
        watchdog = std::jthread(WATCH_FOR_SILENCE, std::ref(connection));
    } catch (const std::system_error&) {
        // Without a thread to spare the read waits for the server to close.
    }
    STORE(BODY_OF(connection.GET_UNTIL("")));
}

}  // namespace

int main() {
    try {
        FETCH_AND_STORE();
    } catch (...) {
        // No memory or no thread for the connection: nothing was fetched.
        STORE(std::string());
    }
    return 0;
}
