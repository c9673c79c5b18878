// The engine group's contenders: the same workloads on engine objects, on
// plain sockets, on asio and on libuv. asio and libuv are baselines only and
// optional: a build without one has ASIO_BUILT / LIBUV_BUILT false, and its
// functions fail (0 connections, NaN).
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

#include "bench/plain-sockets.h"
#include "tesknet/engine.h"

namespace BENCH {

extern const bool ASIO_BUILT;
extern const bool LIBUV_BUILT;

// ---- idle pairs, one side a process -------------------------------------
// A server side listens on 127.0.0.1, tells its port through `listening`,
// then accepts until it holds `pairs` connections or none came for
// ACCEPT_GIVE_UP_SECONDS. A client side connects `pairs` times to `port`,
// stopping at the first failure. Both return how many connections they hold
// and leave them open, each waiting for bytes the way its library waits
// (engine objects on one engine with its default threads; one loop thread
// for asio, libuv and plain sockets in epoll), until the process ends.
using LISTENING = std::function<void(std::uint16_t port)>;
constexpr double ACCEPT_GIVE_UP_SECONDS = 5.0;

int ENGINE_IDLE_SERVER(std::int32_t paced, int pairs, const LISTENING& listening);
int ENGINE_IDLE_CLIENTS(std::int32_t paced, int pairs, std::uint16_t port);
int PLAIN_IDLE_SERVER(int pairs, const LISTENING& listening);
int PLAIN_IDLE_CLIENTS(int pairs, std::uint16_t port);
int ASIO_IDLE_SERVER(int pairs, const LISTENING& listening);
int ASIO_IDLE_CLIENTS(int pairs, std::uint16_t port);
int LIBUV_IDLE_SERVER(int pairs, const LISTENING& listening);
int LIBUV_IDLE_CLIENTS(int pairs, std::uint16_t port);

// ---- busy pairs ---------------------------------------------------------
// `pairs` connected pairs made first, then seconds until every socket has
// sent BUSY_BYTES and received BUSY_BYTES (both ways at once on every pair);
// NaN when a pair could not be made or the bytes fell short. Reads go into
// BUSY_PIECE-byte buffers.
constexpr std::int64_t BUSY_BYTES = MIB;
constexpr std::int32_t BUSY_PIECE = 64 * 1024;

// One caller thread over all objects, with calls that never wait: it puts
// the next BUSY_PIECE bytes on an object whose queue holds less than that,
// and takes what an object has received (GET_SOME without waiting).
double ENGINE_BUSY_SECONDS(std::int32_t paced, int pairs);
// Blocking sockets, a thread for each direction of each socket.
double PLAIN_BLOCKING_BUSY_SECONDS(int pairs);
// Nonblocking sockets in one epoll loop on one thread (NaN on Windows).
double PLAIN_EPOLL_BUSY_SECONDS(int pairs);
// One io_context run by one thread: an async_write of the whole megabyte
// and a chain of async_read_some into a buffer of each socket's own.
double ASIO_BUSY_SECONDS(int pairs);

// ---- churn --------------------------------------------------------------
// Connections a second: connect to a plain server, 64 bytes, close, `count`
// times, one after another; NaN when one failed. The server (CHURN_SERVER)
// takes each connection's bytes to its end on a thread of its own.
std::thread CHURN_SERVER(PLAIN_LISTENER& listener, int count);
// One object opened again and again, `paced` or not, on `engine` or, when it
// is null, with workers of its own.
double OBJECT_CHURN(TESK::ENGINE* engine, std::int32_t paced, int count);
double PLAIN_CHURN(int count);
// Asynchronous connect, write and close on one io_context (libuv: one loop),
// on the calling thread.
double ASIO_CHURN(int count);
double LIBUV_CHURN(int count);

}  // namespace BENCH
