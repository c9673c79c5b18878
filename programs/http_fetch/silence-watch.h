// The watchdog of the run without arguments: it closes a connection whose
// server has fallen silent, so that a read waiting for the server to close
// ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>

#include "tesknet/socket.h"

namespace HTTP_FETCH {

// Closes `connection` once no byte has arrived for `bound`, unless a stop is
// requested first. An arrival shows as a rise of `taken` (bytes the reader
// took out of the connection, counted by the reader) plus what is still
// buffered: that sum only grows, whenever bytes arrive, however soon the
// reader takes them, so a look every `step` sees every arrival.
void WATCH_FOR_SILENCE(std::stop_token stop, TESK::SOCKET& connection,
                       const std::atomic<std::uint64_t>& taken, std::chrono::milliseconds bound,
                       std::chrono::milliseconds step);

}  // namespace HTTP_FETCH
