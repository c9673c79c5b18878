// The engine group's workloads on engine objects.
#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

#include "bench/contenders.h"
#include "bench/sections.h"
#include "tesknet/net.h"
#include "tesknet/socket.h"

namespace BENCH {
namespace {

// An engine and objects that live until the process ends: an idle side
// returns while they go on holding their connections.
struct HELD {
    // Must stay the first member: members are built in the order of declaration, and the
    // listener's initializer already uses the engine.
    TESK::ENGINE engine;
    TESK::SOCKET listener{engine};
    // A deque does not move its elements when it grows or shrinks at the end, so each object keeps
    // its address while it holds a connection.
    std::deque<TESK::SOCKET> objects;
};

// The listener's port, or 0 when it could not listen.
std::uint16_t LISTEN(TESK::SOCKET& listener) {
    // Asks for port 0, so the system picks a free one, and the real number is then read from the
    // bound address.
    if (listener.OPEN_SERVER(LOOPBACK, 0, 1024) != TESK::ERROR_NONE) return 0;
    return TESK::RECORD_PORT(listener.ADDRESS());
}

}  // namespace

int ENGINE_IDLE_SERVER(std::int32_t paced, int pairs, const LISTENING& listening) {
    HELD* held = new HELD;  // never freed: the process ends with it
    const std::uint16_t port = LISTEN(held->listener);
    // Called even when the port is 0, since the parent is waiting for this line and learns of the
    // failure from it.
    listening(port);
    if (port == 0) return 0;
    while (static_cast<int>(held->objects.size()) < pairs) {
        TESK::SOCKET& object = held->objects.emplace_back(held->engine);
        object.SET_PACED(paced);
        if (object.ACCEPT_FROM(held->listener, ACCEPT_GIVE_UP_SECONDS) == 0) {
            // The object was added before the accept, so it has to go again when no client came in
            // time. The size then counts connected objects only.
            held->objects.pop_back();
            break;
        }
    }
    return static_cast<int>(held->objects.size());
}

int ENGINE_IDLE_CLIENTS(std::int32_t paced, int pairs, std::uint16_t port) {
    HELD* held = new HELD;  // never freed: the process ends with it
    while (static_cast<int>(held->objects.size()) < pairs) {
        TESK::SOCKET& object = held->objects.emplace_back(held->engine);
        object.SET_PACED(paced);
        if (object.OPEN_CLIENT(LOOPBACK, port) != TESK::ERROR_NONE) {
            held->objects.pop_back();
            break;
        }
    }
    return static_cast<int>(held->objects.size());
}

// One thread drives both ends of all pairs, going round them with calls that do not wait.
// Connecting is not in the time, and a failed connection or a run over 120 seconds gives NAN.
double ENGINE_BUSY_SECONDS(std::int32_t paced, int pairs) {
    TESK::ENGINE engine;
    TESK::SOCKET listener(engine);
    const std::uint16_t port = LISTEN(listener);
    if (port == 0) return NAN;
    std::deque<TESK::SOCKET> objects;  // both ends of every pair
    for (int i = 0; i < pairs; ++i) {
        TESK::SOCKET& client = objects.emplace_back(engine);
        TESK::SOCKET& server = objects.emplace_back(engine);
        client.SET_PACED(paced);
        server.SET_PACED(paced);
        // Each client is accepted before the next one connects, so the two objects added together
        // are the ends of one pair and the listener's queue stays short.
        if (client.OPEN_CLIENT(LOOPBACK, port) != TESK::ERROR_NONE ||
            server.ACCEPT_FROM(listener, ACCEPT_GIVE_UP_SECONDS) == 0) {
            return NAN;
        }
    }
    const std::vector<std::uint8_t> source(BUSY_BYTES, 'b');
    std::vector<std::uint8_t> piece(BUSY_PIECE);
    std::vector<std::int64_t> to_send(objects.size(), BUSY_BYTES);
    std::vector<std::int64_t> to_receive(objects.size(), BUSY_BYTES);
    std::size_t unfinished = objects.size();
    const double start = NOW();
    const double give_up = start + 120.0;
    while (unfinished > 0 && NOW() < give_up) {
        for (std::size_t i = 0; i < objects.size(); ++i) {
            TESK::SOCKET& object = objects[i];
            if (to_send[i] == 0 && to_receive[i] == 0) continue;
            // Tops up only when less than one piece is queued, so an object holds less than two
            // pieces unsent, and memory does not grow with the full amount to send.
            if (to_send[i] > 0 && object.SEND_QUEUED() < BUSY_PIECE) {
                const auto len =
                    static_cast<std::int32_t>(std::min<std::int64_t>(BUSY_PIECE, to_send[i]));
                // The offset follows from what is left: nothing sent yet gives 0, and after one
                // piece it is BUSY_PIECE. Only the count that PUT_RAW returns is taken off.
                to_send[i] -= object.PUT_RAW(source.data() + (BUSY_BYTES - to_send[i]), len);
            }
            if (to_receive[i] > 0) {
                const std::int32_t got = object.GET_SOME(piece.data(), BUSY_PIECE, -1.0);
                if (got > 0) to_receive[i] -= got;
            }
            // Reached only by objects with work left at the start of this turn, as finished ones
            // are skipped above, so each is counted down once.
            if (to_send[i] == 0 && to_receive[i] == 0) --unfinished;
        }
    }
    const double seconds = NOW() - start;
    return unfinished == 0 ? seconds : NAN;
}

}  // namespace BENCH
