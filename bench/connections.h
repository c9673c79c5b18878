// The connections the benchmark measures: a TESK::SOCKET with a plain peer,
// and two TESK::SOCKET objects connected to each other, all on loopback. The
// objects have workers of their own, or are served by an engine when one is
// given.
#pragma once

#include <cstdint>
#include <vector>

#include "bench/plain-sockets.h"
#include "tesknet/engine.h"
#include "tesknet/socket.h"

namespace BENCH {

// A TESK::SOCKET connected by OPEN_CLIENT to a plain socket `peer`.
struct OBJECT_WITH_PEER {
    explicit OBJECT_WITH_PEER(TESK::ENGINE* engine = nullptr);
    ~OBJECT_WITH_PEER();
    OBJECT_WITH_PEER(const OBJECT_WITH_PEER&) = delete;
    OBJECT_WITH_PEER& operator=(const OBJECT_WITH_PEER&) = delete;
    bool connected() const { return peer >= 0; }
    // Closes the object and shuts the peer down, so that a thread blocked on
    // the peer returns (after a run that ended early, too).
    void STOP();

    PLAIN_LISTENER listener;
    TESK::SOCKET object;
    int peer = -1;
};

// `client` connected by OPEN_CLIENT to `server`, which listens (OPEN_SERVER)
// and ACCEPTs on its own listener.
struct OBJECT_PAIR {
    explicit OBJECT_PAIR(TESK::ENGINE* engine = nullptr);
    OBJECT_PAIR(const OBJECT_PAIR&) = delete;
    OBJECT_PAIR& operator=(const OBJECT_PAIR&) = delete;

    TESK::SOCKET server;
    TESK::SOCKET client;
    bool connected = false;
};

// A new object on `engine`, or with workers of its own when it is null.
TESK::SOCKET OBJECT_ON(TESK::ENGINE* engine);

// Takes `total` bytes from `object` with typed GETs of up to piece.size()
// bytes into `piece`, each waiting `timeout` ms as the GET does; stops early
// when a GET takes nothing. Returns the bytes taken.
std::int64_t GET_IN_PIECES(TESK::SOCKET& object, std::int64_t total,
                           std::vector<std::uint8_t>& piece, std::int32_t timeout);

}  // namespace BENCH
