// Idle cost of 100 objects: process CPU time per second while they do
// nothing, and resident memory per object, first unconnected, then each
// connected to a plain peer that sends nothing. A plain socket that waits in
// a blocking call costs no CPU and no memory of the process.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "bench/plain-sockets.h"
#include "bench/sections.h"
#include "bench/usage.h"
#include "tesknet/socket.h"

namespace BENCH {
namespace {

constexpr int OBJECTS = 100;
constexpr double MEASURE_SECONDS = 2.0;

struct IDLE {
    double cpu_per_object_second = NAN;  // CPU seconds per object per second
    double resident_per_object = NAN;    // bytes, since before the objects were made
};

void SETTLE() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

double CPU_PER_SECOND() {
    const double cpu = PROCESS_CPU_SECONDS();
    const double start = NOW();
    std::this_thread::sleep_for(std::chrono::duration<double>(MEASURE_SECONDS));
    return (PROCESS_CPU_SECONDS() - cpu) / (NOW() - start);
}

// The same objects are measured unconnected and then connected: memory that
// freed objects leave to the allocator would hide the cost of a second set.
void MEASURE(IDLE& unconnected, IDLE& connected) {
    PLAIN_LISTENER listener;
    SETTLE();
    const double quiet_cpu = CPU_PER_SECOND();
    const std::int64_t before = RESIDENT_BYTES();
    const auto per_object = [&](double cpu) {
        return IDLE{(cpu - quiet_cpu) / OBJECTS,
                    static_cast<double>(RESIDENT_BYTES() - before) / OBJECTS};
    };
    std::vector<std::unique_ptr<TESK::SOCKET>> objects;
    for (int i = 0; i < OBJECTS; ++i) objects.push_back(std::make_unique<TESK::SOCKET>());
    SETTLE();
    unconnected = per_object(CPU_PER_SECOND());

    std::vector<int> peers;
    for (const auto& object : objects) {
        if (object->OPEN_CLIENT(LOOPBACK, listener.PORT()) != TESK::ERROR_NONE) break;
        peers.push_back(listener.ACCEPT_ONE());
    }
    SETTLE();
    if (static_cast<int>(peers.size()) == OBJECTS) connected = per_object(CPU_PER_SECOND());
    objects.clear();
    for (int& peer : peers) CLOSE_FD(peer);
}

void ADD_ROWS(TABLE& table, const char* state, const IDLE& idle, int waking_workers) {
    const double cycles_per_second = waking_workers * 1000.0;
    table.ADD(
        {"7", FORMAT("idle CPU per object, %d objects %s", OBJECTS, state),
         FORMAT("%.3f%% of a core (%.1f µs per worker cycle)", 100.0 * idle.cpu_per_object_second,
                idle.cpu_per_object_second / cycles_per_second * 1e6),
         "plain socket in a blocking call: 0", "n/a (baseline 0)"});
    table.ADD({"7", FORMAT("resident memory per object, %d objects %s", OBJECTS, state),
               FORMAT("%.1f KiB", idle.resident_per_object / 1024),
               "plain socket: 0 KiB in the process", "n/a (baseline 0)"});
}

}  // namespace

void RUN_IDLE(TABLE& table, const CONTEXT&) {
    PROGRESS("idle cost of 100 objects (about 10 s)");
    IDLE unconnected;
    IDLE connected;
    MEASURE(unconnected, connected);
    // Unconnected, both workers wake every cycle; connected, the receive
    // worker waits in the kernel and only the send worker cycles.
    ADD_ROWS(table, "unconnected", unconnected, 2);
    ADD_ROWS(table, "connected, nothing moving", connected, 1);
}

}  // namespace BENCH
