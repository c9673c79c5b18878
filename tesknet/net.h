// tesknet network layer: shared types, name resolution, endpoint and error
// texts, and the stream-socket primitives the SOCKET object is built on.
//
// Conventions: true is -1, false is 0. IPv4 addresses travel as 32-bit values
// holding the four address bytes in network byte order (127.0.0.1 is the
// value 0x0100007F on a little-endian machine); -1 means "no address". Ports
// are passed in host byte order. Handles are 32-bit, -1 meaning none.
// Nothing here throws (but NEW_ADDRESS on an exhausted heap) or prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace TESK {

// An IPv4 socket address laid out exactly like the platform's sockaddr_in:
// family 2 in host byte order, port and address in network byte order.
struct ADDRESS_RECORD {
    std::uint16_t family;
    std::uint16_t port;
    std::int32_t ipv4;
    std::uint8_t zero[8];
};
static_assert(sizeof(ADDRESS_RECORD) == 16);
static_assert(offsetof(ADDRESS_RECORD, family) == 0);
static_assert(offsetof(ADDRESS_RECORD, port) == 2);
static_assert(offsetof(ADDRESS_RECORD, ipv4) == 4);
static_assert(offsetof(ADDRESS_RECORD, zero) == 8);

// Result code of the opening functions; ERROR_TEXT gives each its message.
enum ERROR_CODE : std::int32_t {
    ERROR_NONE = 0,
    ERROR_INIT = 1,
    ERROR_RESOLVE = 2,
    ERROR_CONNECT = 3,
    ERROR_REUSE = 4,
    ERROR_BIND = 5,
    ERROR_LISTEN = 6,
    ERROR_TLS = 7,
    ERROR_TLS_VERIFY = 8,
};
static_assert(sizeof(ERROR_CODE) == 4);

}  // namespace TESK

#include "tesknet/endpoint.h"

namespace TESK {

// Dotted IPv4 text (any form inet_addr takes) converts directly, without a
// lookup. Otherwise every leading lower-case "http://" is removed, the text is
// cut before its first "/" and the name is looked up (IPv4 only, thread-safe);
// the first address of the answer is returned. Returns -1 on failure, which is
// also what 255.255.255.255 gives. An empty name, and any text holding a NUL
// byte, gives -1.
std::int32_t RESOLVE(const std::string& host);

// Every address of `host`, both families, with `port`, in the order the
// system's resolver prefers (on Linux glibc's RFC 6724 sort, which puts ::1
// before 127.0.0.1 for "localhost"), each once. Literals convert without a
// lookup: dotted IPv4 as RESOLVE takes it, IPv6 bare or in brackets
// ("::1", "[::1]"), with an optional zone ("fe80::1%lo", "fe80::1%2";
// numbers only on Windows). Before that the text is treated as RESOLVE
// treats it: the whole text as dotted IPv4, then every leading lower-case
// "http://" removed and the text cut before its first "/". Empty when
// nothing resolves, for an empty name, a text holding a NUL byte, and
// without a lookup for texts that can be neither a literal nor a name
// (holding ":", "[", "]", "%" or a blank, or only digits and dots:
// "1.2.3.4.5", and 255.255.255.255 as for RESOLVE). Thread-safe.
std::vector<ENDPOINT> RESOLVE_ALL(const std::string& host, std::uint16_t port);

// The text before the first "/"; the whole text when it has none.
std::string HOST_PART(const std::string& text);

// A new record for the address (network byte order) and port (host order).
// Never empty; an exhausted heap throws std::bad_alloc.
std::unique_ptr<ADDRESS_RECORD> NEW_ADDRESS(std::int32_t ipv4, std::uint16_t port);

// The record's port in host byte order (a record holds it in network order),
// e.g. the port the system chose for OPEN_SERVER(…, 0, …): ADDRESS().
std::uint16_t RECORD_PORT(const ADDRESS_RECORD& record);

// RESOLVE, then NEW_ADDRESS. Empty when the host does not resolve.
std::unique_ptr<ADDRESS_RECORD> NEW_HOST_ADDRESS(const std::string& host, std::uint16_t port);

// "{address: 127.0.0.1, port: 80}". The family field is not read.
std::string ENDPOINT_TEXT(const ADDRESS_RECORD& record);

// "{address: 127.0.0.1, port: 80}" for IPv4, exactly as the record's text;
// "{address: ::1, port: 80}" for IPv6, the address in the text of RFC 5952
// (lower case, the longest run of zero groups as "::", an IPv4-mapped one as
// ::ffff:127.0.0.1) and the zone as a number after "%" (fe80::1%2). An
// endpoint of no family reads as {address: 0.0.0.0, port: 0}.
std::string ENDPOINT_TEXT(const ENDPOINT& endpoint);

// The message of codes 0 to 8; an empty string for every other value. In a
// build without TLS, ERROR_TLS's message says that TLS is not built in.
std::string ERROR_TEXT(std::int32_t code);

// Starts the platform's socket library. It runs by itself once before main,
// and again costs nothing. POSIX sockets need no start-up; on Windows it
// starts Winsock 2.2, given back at exit, and makes standard output binary.
void NETWORK_STARTUP();

// Creates a stream socket (close-on-exec), sets address reuse and connects it
// to ipv4:port, blocking until connected or refused. On ERROR_NONE `handle`
// holds the connected handle; on failure it is untouched and no handle is left
// open. `record` holds the endpoint tried from the reuse step on.
// `timeout_seconds` above 0 gives up with ERROR_CONNECT once that long has
// passed (a peer whose accept queue is full never answers); 0 or below waits
// as long as the system does.
ERROR_CODE CONNECT_ADDRESS(std::int32_t& handle, ADDRESS_RECORD& record, std::int32_t ipv4,
                           std::uint16_t port, double timeout_seconds = 0.0);

// RESOLVE, then CONNECT_ADDRESS. ERROR_RESOLVE (record untouched, no socket
// made) when the host does not resolve. With a time-out above 0 the lookup
// counts against it: the system resolver cannot be cut short, but a lookup
// that used up the time-out ends in ERROR_CONNECT without a connect, and a
// connect after a slow lookup gets only what is left.
ERROR_CODE CONNECT_HOST(std::int32_t& handle, ADDRESS_RECORD& record, const std::string& host,
                        std::uint16_t port, double timeout_seconds = 0.0);

// Sets address reuse on `fresh`, fills `record` and connects (within
// `timeout_seconds` when above 0). Writes `fresh` to `handle` on ERROR_NONE
// only. Does not close `fresh` on failure.
ERROR_CODE CONNECT_HANDLE(std::int32_t& handle, ADDRESS_RECORD& record, std::int32_t ipv4,
                          std::uint16_t port, std::int32_t fresh, double timeout_seconds = 0.0);

// Creates a stream socket bound to any local address and `port` and listening
// with `backlog`. On failure no handle is left open; after a failed listen
// `handle` is -1, after any other failure it is untouched. On success the
// record holds the endpoint bound, with the port the platform chose when
// `port` is 0; after a failure, the endpoint asked for.
ERROR_CODE LISTEN_PORT(std::int32_t& handle, ADDRESS_RECORD& record, std::uint16_t port,
                       std::int32_t backlog);

// LISTEN_PORT on one local address (network byte order; 0 is any, 127.0.0.1
// loopback only). An address that is not the machine's gives ERROR_BIND.
ERROR_CODE LISTEN_ADDRESS(std::int32_t& handle, ADDRESS_RECORD& record, std::int32_t ipv4,
                          std::uint16_t port, std::int32_t backlog);

// The local endpoint `handle` is bound to into `record`: true, or false with
// `record` untouched.
std::int32_t LOCAL_ENDPOINT(std::int32_t handle, ADDRESS_RECORD& record);

// Creates a datagram (UDP) socket bound to any local address and `port` (0:
// the platform chooses). Address reuse is not set, so no other socket can
// share the port and take its datagrams. On ERROR_NONE `handle` holds it and
// `record` the local endpoint bound, with the real port; on failure
// (ERROR_INIT, ERROR_BIND) no handle is left open, `handle` is untouched and
// `record` holds the endpoint asked for (untouched after ERROR_INIT).
ERROR_CODE BIND_DATAGRAM(std::int32_t& handle, ADDRESS_RECORD& record, std::uint16_t port);

// Creates a datagram socket, binds it to `local_port` when that is not 0 (a
// port the platform chooses otherwise) and connects it to ipv4:port, so that
// it sends there and receives only from there. Connecting sends nothing and
// waits for nothing. On ERROR_NONE `handle` holds it and `record` the peer;
// failures (ERROR_INIT, ERROR_BIND, ERROR_CONNECT) leave no handle open and
// `handle` untouched; `record` holds the peer from the bind step on.
ERROR_CODE CONNECT_DATAGRAM(std::int32_t& handle, ADDRESS_RECORD& record, std::int32_t ipv4,
                            std::uint16_t port, std::uint16_t local_port);

// RESOLVE, then CONNECT_DATAGRAM; ERROR_RESOLVE (record untouched, no socket
// made) when the host does not resolve. A time-out above 0 that the lookup
// used up gives ERROR_CONNECT, as in CONNECT_HOST.
ERROR_CODE CONNECT_DATAGRAM_HOST(std::int32_t& handle, ADDRESS_RECORD& record,
                                 const std::string& host, std::uint16_t port,
                                 std::uint16_t local_port, double timeout_seconds = 0.0);

// Sets address reuse on `fresh`, fills `record` and binds. Writes `fresh` to
// `handle` on ERROR_NONE only. Does not close `fresh` on failure.
ERROR_CODE BIND_HANDLE(std::int32_t& handle, ADDRESS_RECORD& record, std::uint16_t port,
                       std::int32_t ipv4, std::int32_t fresh);

// Blocks in accept on `listener`. Writes the new handle (close-on-exec), or -1
// on failure, to `handle`; the peer's endpoint goes to `record` unless it is
// null. Returns true when a connection was accepted.
std::int32_t ACCEPT_HANDLE(std::int32_t& handle, ADDRESS_RECORD* record, std::int32_t listener);

// Accepts on `listener`: a time-out of 0 or +infinity waits without limit, a
// negative one, -infinity or NaN polls once, a positive one polls every
// millisecond until that many seconds have passed. A connection that another
// caller accepted first counts as none yet, so several callers on one
// listener each keep their time-out. Returns true and stores the new handle
// in `handle`; on a time-out, a failed accept (also a listener shut down
// meanwhile) or a listener of -1 (at once) returns false and leaves `handle`
// as it was. Leaves the listener in non-blocking mode.
std::int32_t ACCEPT_WAIT(std::int32_t& handle, double timeout_seconds, ADDRESS_RECORD* record,
                         std::int32_t listener);

// True when data, the end of the stream or (for a listener) a connection is
// waiting on `handle`, tested without waiting. -1 and any handle the test
// fails on (an invalid descriptor, say) give false.
std::int32_t IS_READABLE(std::int32_t handle);

// Closes the handle: 0 on success, -1 on failure.
std::int32_t CLOSE_HANDLE(std::int32_t handle);

// ---- either family ---------------------------------------------------------
// The primitives again on endpoints of either family (tesknet/endpoint.h).
// Failures leave no handle open and `handle` untouched, but a failed listen,
// after which it is -1, as in LISTEN_PORT.

// Creates a stream socket of the peer's family, sets address reuse and
// connects, as CONNECT_ADDRESS does (within `timeout_seconds` when above 0).
// ERROR_INIT also for an endpoint of no family.
ERROR_CODE CONNECT_ENDPOINT(std::int32_t& handle, const ENDPOINT& peer,
                            double timeout_seconds = 0.0);

// How long a connect race waits for its latest attempt before it starts the
// next one (the "Connection Attempt Delay" of RFC 8305).
constexpr double CONNECT_ATTEMPT_DELAY_SECONDS = 0.25;

// Connects to the first of `addresses` that answers, racing them as RFC 8305
// describes: attempts in the order of the addresses interleaved by family,
// the first one to the first IPv4 address when there is one (so that a name
// reaches the endpoint it reached when only IPv4 was tried; the RFC would
// start with IPv6), a new attempt every CONNECT_ATTEMPT_DELAY_SECONDS while
// none has connected, and at once when one fails (a refusal); the first to
// connect wins and every other attempt is closed before this returns.
// `timeout_seconds` above 0 bounds the whole race (ERROR_CONNECT once it has
// passed, every attempt closed); 0 or below lets each attempt run as long as
// the system does. On ERROR_NONE `handle` holds the connection (blocking, as
// CONNECT_ADDRESS leaves it) and `connected` its peer; on ERROR_CONNECT
// `connected` holds the first address tried. ERROR_RESOLVE (nothing made,
// `connected` untouched) when `addresses` holds no endpoint of either family;
// ERROR_INIT when no socket of any address's family could be made.
ERROR_CODE CONNECT_ANY(std::int32_t& handle, ENDPOINT& connected,
                       const std::vector<ENDPOINT>& addresses, double timeout_seconds = 0.0);

// RESOLVE_ALL, then CONNECT_ANY with what is left of the time-out: the
// lookup counts against it as in CONNECT_HOST. ERROR_RESOLVE (nothing made,
// `connected` untouched) when the host has no address of either family.
ERROR_CODE CONNECT_HOST_ANY(std::int32_t& handle, ENDPOINT& connected, const std::string& host,
                            std::uint16_t port, double timeout_seconds = 0.0);

// Creates a stream socket of the family of `local`, sets address reuse,
// binds it to `local` and listens with `backlog`. "::" takes IPv4 clients too
// where the system allows a dual-stack socket; any other IPv6 address takes
// IPv6 clients only. On success `local` holds the endpoint bound (the port
// the system chose for port 0).
ERROR_CODE LISTEN_ENDPOINT(std::int32_t& handle, ENDPOINT& local, std::int32_t backlog);

// Listens on `port` of every local address of both families: one IPv6
// socket on "::" that also takes IPv4 clients (IPV6_V6ONLY off). Where that
// cannot be had (no IPv6 on the machine, a system without dual-stack
// sockets, the IPv6 port held by another socket) it falls back to exactly
// LISTEN_PORT, IPv4 only. Either way `record` is what LISTEN_PORT gives:
// address 0 and the port bound.
ERROR_CODE LISTEN_DUAL_STACK(std::int32_t& handle, ADDRESS_RECORD& record, std::uint16_t port,
                             std::int32_t backlog);

// A datagram socket of the family of `local` bound to it (no address reuse,
// as BIND_DATAGRAM); "::" receives IPv4 datagrams too where the system
// allows. On success `local` holds the endpoint bound.
ERROR_CODE BIND_DATAGRAM_ENDPOINT(std::int32_t& handle, ENDPOINT& local);

// A datagram socket of the peer's family, bound to `local_port` when that is
// not 0, connected to `peer`, as CONNECT_DATAGRAM.
ERROR_CODE CONNECT_DATAGRAM_ENDPOINT(std::int32_t& handle, const ENDPOINT& peer,
                                     std::uint16_t local_port);

// RESOLVE_ALL, then CONNECT_DATAGRAM_ENDPOINT to the first address that
// CONNECT_ANY would try (the first IPv4 one when there is one), into `peer`.
// ERROR_RESOLVE (nothing made, `peer` untouched) when the host has no
// address; a lookup that used up a time-out above 0 gives ERROR_CONNECT.
ERROR_CODE CONNECT_DATAGRAM_HOST_ANY(std::int32_t& handle, ENDPOINT& peer, const std::string& host,
                                     std::uint16_t port, std::uint16_t local_port,
                                     double timeout_seconds = 0.0);

// The local / peer endpoint of `handle`: true, or false with `endpoint`
// untouched. An IPv4 peer of a dual-stack socket reads as plain IPv4.
std::int32_t LOCAL_ENDPOINT(std::int32_t handle, ENDPOINT& endpoint);
std::int32_t PEER_ENDPOINT(std::int32_t handle, ENDPOINT& endpoint);

}  // namespace TESK
