// http_fetch. Run without arguments, it downloads /pics/glow.png from the
// web server HTTP_FETCH_HOST (fixed when the program is built) over HTTP/1.0
// on port 80 and stores the body of the reply, everything after the first
// CR LF CR LF, in "thing.png" in the working directory. It then prints
// nothing and always exits with status 0; "thing.png" is created or emptied
// in every case. Run with arguments, it is a download tool for any URL
// (url-mode.h); everything below is the run without arguments.
//
// Choices:
// - The body goes to "thing.png" as it arrives, so memory does not grow with
//   the size of the reply; the file at the end holds the same bytes as if
//   the whole reply had been read first.
// - A reply that holds no CR LF CR LF at all never ended its header, so it
//   has no body: "thing.png" is left empty. So is it after a failed lookup
//   or connection, which gives an empty reply.
// - A server that never closes the connection would keep the read waiting
//   for ever. A watchdog closes the connection once no byte has arrived for
//   IDLE_BOUND (measured from the moment the request is queued); the read
//   then returns what arrived, and the body so far is written. The bound is
//   on silence, not on the whole download: a server that keeps sending is
//   not cut off, however long the download takes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "silence-watch.h"
#include "tesknet/socket.h"
#include "url-mode.h"

#ifndef HTTP_FETCH_HOST
#define HTTP_FETCH_HOST "localhost"
#endif

namespace {

constexpr char HOST[] = HTTP_FETCH_HOST;
constexpr std::uint16_t PORT = 80;
constexpr char PATH[] = "/pics/glow.png";
constexpr char OUTPUT_FILE[] = "thing.png";
constexpr char HEADER_END[] = "\r\n\r\n";

// The most taken out of the connection at once, and so about all the
// program holds of the reply.
constexpr std::int32_t CHUNK_BYTES = 64 * 1024;

constexpr std::chrono::seconds IDLE_BOUND{10};
constexpr std::chrono::milliseconds WATCH_STEP{10};

// Takes the reply out of the connection as it arrives until the server has
// closed and nothing is left. Up to the first CR LF CR LF the bytes are only
// searched for it, keeping the last three in case it is split between two
// takes; everything after it goes to `output` at once. So memory stays at
// one chunk, whatever the size of the reply.
void STREAM_BODY(TESK::SOCKET& connection, std::ofstream& output,
                 std::atomic<std::uint64_t>& taken_total) {
    std::vector<char> chunk(CHUNK_BYTES);
    std::string header_tail;
    bool in_body = false;
    while (true) {
        const std::int32_t wanted = std::min(connection.AVAILABLE(), CHUNK_BYTES);
        const std::int32_t taken = connection.GET_RAW(chunk.data(), wanted, 0);
        if (taken > 0) {
            taken_total.fetch_add(static_cast<std::uint64_t>(taken));
            if (in_body) {
                output.write(chunk.data(), taken);
                continue;
            }
            header_tail.append(chunk.data(), static_cast<std::size_t>(taken));
            const std::size_t header_end = header_tail.find(HEADER_END);
            if (header_end == std::string::npos) {
                const std::size_t keep = sizeof(HEADER_END) - 2;
                if (header_tail.size() > keep) header_tail.erase(0, header_tail.size() - keep);
                continue;
            }
            in_body = true;
            const std::size_t body_start = header_end + sizeof(HEADER_END) - 1;
            output.write(header_tail.data() + body_start,
                         static_cast<std::streamsize>(header_tail.size() - body_start));
            header_tail.clear();
            continue;
        }
        if (connection.IS_CLOSED() && connection.AVAILABLE() == 0) return;
        TESK::PLATFORM::SLEEP_ONE_MS();
    }
}

// Fetches the reply (or what arrived before the server fell silent) and
// writes its body to `output` as it arrives.
void FETCH_INTO(std::ofstream& output) {
    TESK::SOCKET connection;
    connection.OPEN_CLIENT(std::string(HOST), PORT);
    connection.PUT_HTTP_REQUEST(std::string(HOST) + PATH, "GET", "");
    std::atomic<std::uint64_t> taken{0};
    // Declared after the connection, so it is stopped and joined first.
    std::jthread watchdog;
    try {
        watchdog = std::jthread(HTTP_FETCH::WATCH_FOR_SILENCE, std::ref(connection),
                                std::cref(taken), IDLE_BOUND, WATCH_STEP);
    } catch (const std::system_error&) {
        // Without a thread to spare the read waits for the server to close.
    }
    STREAM_BODY(connection, output, taken);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) return HTTP_FETCH::RUN_WITH_ARGUMENTS(argc, argv);
    // Created or emptied in every case; a file that cannot be opened takes
    // no bytes.
    std::ofstream output(OUTPUT_FILE, std::ios::binary | std::ios::trunc);
    try {
        FETCH_INTO(output);
    } catch (...) {
        // No memory or no thread for the connection: nothing was fetched.
    }
    return 0;
}
