// tesknet's shared I/O engine: a few threads that move the bytes of many
// SOCKET objects, so that an object needs no thread of its own. An object
// made with SOCKET(ENGINE&) is the same object to its callers and its peer;
// the engine's threads run its receive and send cycles when its connection
// is ready (and, paced, at a 1 ms tick they share), instead of two workers
// of its own. Objects are spread over the threads as they are made, and one
// object's cycles always run on the same thread. An unpaced waiting get
// receives from the connection itself, as on any object, while the engine
// stands aside for that object (handle-protocol.cpp, rule 13). The engine's
// threads never wait for the network or for a caller, so a stalled or
// flooding object delays the others only by the time its cycles take.
//
// Memory: an idle engine object holds no receive or send block. Its blocks
// are made when bytes arrive or are put and given back within a few
// milliseconds once everything is read and sent, so an idle object costs
// the object itself, its place on the engine and the system's socket.
// Meanwhile recv_data and send_data hold no bytes (their capacities keep
// their values); every call makes the block again before it stores.
//
// TLS is served on an engine as on any object (where the build has it):
// openings, upgrades, TLS listeners and the objects that accept from them.
// What a session holds beyond a cycle's room is taken at the next tick.
#pragma once

#include <cstdint>
#include <memory>

namespace TESK {

class ENGINE_CORE;

class ENGINE {
  public:
    // Starts `threads` I/O threads; 0 (or less) starts one per core, at most
    // MOST_AUTOMATIC_THREADS, and more than MOST_THREADS start MOST_THREADS.
    // Throws std::system_error when a thread or the system's readiness set
    // cannot be made, and std::bad_alloc when memory runs out, leaving
    // nothing behind.
    explicit ENGINE(std::int32_t threads = 0);
    // Closes the connection and the listener of every object still on the
    // engine, at once and without CLOSE's drain (their unsent bytes stay
    // queued, received ones stay readable), then stops and joins its
    // threads. An object left behind works as a closed object from then on:
    // gets find what is buffered, puts queue, and every opening refuses as
    // it refuses on an object still open (OPEN_CLIENT ERROR_CONNECT,
    // OPEN_SERVER ERROR_LISTEN, OPEN_DATAGRAM ERROR_BIND, the accepts
    // false), before it resolves, connects, binds or accepts anything, with
    // ERROR_DETAIL saying that its engine was destroyed; destroying it is
    // safe. No SOCKET may be made on an engine while it is being destroyed.
    ~ENGINE();
    ENGINE(const ENGINE&) = delete;
    ENGINE& operator=(const ENGINE&) = delete;

    // The number of I/O threads running.
    std::int32_t THREADS() const;
    // The objects on the engine now.
    std::int32_t OBJECTS() const;

    static constexpr std::int32_t MOST_AUTOMATIC_THREADS = 4;
    static constexpr std::int32_t MOST_THREADS = 64;

  private:
    friend class SOCKET;
    std::shared_ptr<ENGINE_CORE> core;
};

}  // namespace TESK
