// The thin layer between tesknet and the operating system. Everything that
// needs a system header (POSIX or Windows) lives behind these declarations;
// the rest of the library and the programs call only these. CMake builds one
// implementation: posix/ or windows/.
//
// Every call here retries when a signal interrupts it (EINTR) or, on Windows,
// when another thread cancels it (WSAEINTR), so a caller never sees an
// interruption as a failure.
//
// Handles are 32-bit: a POSIX descriptor, or on Windows a Winsock SOCKET,
// which is a kernel handle and so fits in 32 bits even on 64-bit Windows.
// -1 stands for none; on Windows it is INVALID_SOCKET, both ways.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tesknet/endpoint.h"
#include "tesknet/net.h"

namespace TESK::PLATFORM {

// ---- start-up --------------------------------------------------------------

// Readies the process for the library, once; later calls only report the
// outcome. On Windows it starts Winsock 2.2 (given back with WSACleanup at
// exit) and makes standard output and standard error binary, so that a
// program writes the same bytes as on POSIX; POSIX needs nothing. False when
// the socket library could not be started.
bool START_PLATFORM();

// ---- sockets ---------------------------------------------------------------

// What the calls that never block return when they would have to wait.
constexpr std::int32_t WOULD_BLOCK = -2;

// A new IPv4 stream socket, close-on-exec; -1 when none can be made.
std::int32_t STREAM_SOCKET();
// SO_REUSEADDR set to 1; 0 on success, -1 on failure.
std::int32_t SET_REUSE_ADDRESS(std::int32_t fd);
// Connects and waits for the outcome even across signals; 0 or -1. Works
// on datagram sockets too (fixes their peer).
std::int32_t CONNECT_TO(std::int32_t fd, const ADDRESS_RECORD& record);
// 0 or -1.
std::int32_t BIND_TO(std::int32_t fd, const ADDRESS_RECORD& record);
// 0 or -1.
std::int32_t LISTEN_ON(std::int32_t fd, std::int32_t backlog);
// Blocks until a connection is accepted: a new close-on-exec handle, or -1
// when the accept fails or the listener is shut down. Works on listeners in
// either blocking mode.
// The peer goes to `peer` as a record (an IPv6 one as family 0, address 0
// and its port; an IPv4-mapped one as plain IPv4) and to `peer_endpoint` as
// an endpoint, each unless null.
std::int32_t ACCEPT_ON(std::int32_t listener, ADDRESS_RECORD* peer,
                       ENDPOINT* peer_endpoint = nullptr);
// Accepts a connection that is waiting, never blocking: a new close-on-exec
// handle, WOULD_BLOCK when none is waiting (another caller may have taken
// it), or -1 when the accept failed (a listener shut down, say). Puts the
// listener in non-blocking mode, for good.
std::int32_t ACCEPT_NOW(std::int32_t listener, ADDRESS_RECORD* peer,
                        ENDPOINT* peer_endpoint = nullptr);
// True (-1) when reading `fd` would not block; false for -1 or a failed test.
std::int32_t POLL_READABLE(std::int32_t fd);
// Waits up to `milliseconds` (negative: without limit) until reading `fd`
// would not block, also when it is shut down or failed. True (-1) then, false
// (0) on a time-out, for -1 or when the test itself fails.
std::int32_t WAIT_READABLE(std::int32_t fd, std::int32_t milliseconds);
// Like WAIT_READABLE, for a send that would not block.
std::int32_t WAIT_WRITABLE(std::int32_t fd, std::int32_t milliseconds);
// Stops both directions, waking any thread blocked in a call on `fd`.
void SHUTDOWN_BOTH(std::int32_t fd);
// Makes the coming close of stream socket `fd` drop what the system still
// holds to send and reset the connection (linger 0), so the peer sees a
// reset instead of an orderly end. 0 or -1.
std::int32_t RESET_ON_CLOSE(std::int32_t fd);
// 0 or -1.
std::int32_t CLOSE_SOCKET(std::int32_t fd);
// Bytes received (0 at the end of the stream) or -1.
std::int32_t RECEIVE(std::int32_t fd, void* buffer, std::int32_t len);
// Never blocks: the bytes received (at most `len`, as many as are there), 0 at
// the end of the stream, WOULD_BLOCK when none are there now, or -1 on
// failure. The descriptor's own blocking mode is left as it is.
std::int32_t RECEIVE_NOW(std::int32_t fd, void* buffer, std::int32_t len);
// Never blocks and takes nothing: 1 when bytes are there to read, 0 at the
// end of the stream, WOULD_BLOCK when none are there now, -1 on failure.
std::int32_t PEEK_NOW(std::int32_t fd);
// Never blocks: the bytes the system accepts now (a stream may take fewer than
// `len`), WOULD_BLOCK when it accepts none now, or -1 on failure. Never raises
// SIGPIPE.
std::int32_t SEND(std::int32_t fd, const void* buffer, std::int32_t len);
// Like RECEIVE; the sender goes to `from`.
std::int32_t RECEIVE_FROM(std::int32_t fd, void* buffer, std::int32_t len, ADDRESS_RECORD& from);
// Like SEND, as one datagram to `to`: all of it, WOULD_BLOCK or -1.
std::int32_t SEND_TO(std::int32_t fd, const void* buffer, std::int32_t len,
                     const ADDRESS_RECORD& to);
// The largest payload of one IPv4 datagram.
constexpr std::int32_t MAX_DATAGRAM = 65507;

// A new IPv4 datagram (UDP) socket, close-on-exec; -1 when none can be made.
std::int32_t DATAGRAM_SOCKET();
// The local endpoint `fd` is bound to (the port the system chose after a
// bind or connect with port 0) into `record`: 0, or -1 with `record`
// untouched.
std::int32_t LOCAL_ENDPOINT(std::int32_t fd, ADDRESS_RECORD& record);
// Connects a stream socket, giving up once `seconds` (above 0) have passed:
// 0 when connected, -1 on refusal, failure or time-out. The socket is left
// in blocking mode either way; after -1 it is of no further use and the
// caller closes it, which also abandons a connect still in progress.
std::int32_t CONNECT_WITHIN(std::int32_t fd, const ADDRESS_RECORD& record, double seconds);
// Waits until a datagram can be received on `fd` (bound or connected
// datagram socket), then receives it whole into `buffer` (`len` should be
// MAX_DATAGRAM) and writes its sender to `from`. Returns its length, 0 for
// an empty datagram, or -1. After SHUTDOWN_BOTH it returns at once: 0 or -1,
// with `from` zeroed; callers tell that apart from an empty datagram by
// their own record of the close. An error the system holds for the socket
// (a peer's "port unreachable" on a connected socket) is not taken here: it
// returns -1 without consuming it, so that the next send reports it.
std::int32_t RECEIVE_DATAGRAM(std::int32_t fd, void* buffer, std::int32_t len,
                              ADDRESS_RECORD& from);

// Takes the error the system holds for a datagram socket (a peer's "port
// unreachable"), so that waits for readable stop reporting it: its code (as
// LAST_ERROR gives codes), which the caller then holds for its next send, or
// 0 when there was none.
std::int32_t TAKE_PENDING_ERROR(std::int32_t fd);

// Like RECEIVE_DATAGRAM, but never waits: WOULD_BLOCK when no datagram is
// there now; an error the system holds for the socket is left in place
// there too (-1).
std::int32_t RECEIVE_DATAGRAM_NOW(std::int32_t fd, void* buffer, std::int32_t len,
                                  ADDRESS_RECORD& from);

// ---- readiness -------------------------------------------------------------
// A set of handles one thread waits on together: epoll on Linux, WSAPoll on
// Windows. Level-triggered: a handle is reported at every wait for as long
// as it is ready for what it is watched for. A hang-up or failure reports
// both READABLE and WRITABLE, whatever the interest, so the next call on the
// handle finds out. Handles are watched under a key of the caller's that the
// wait gives back.
struct POLLER;
constexpr std::uint32_t READABLE = 1;
constexpr std::uint32_t WRITABLE = 2;
struct READINESS {
    std::uint64_t key;
    std::uint32_t events;  // READABLE, WRITABLE or both
};
// A new, empty set; null when the system cannot make one.
POLLER* OPEN_POLLER();
// Gives the set back; the handles in it are left open.
void CLOSE_POLLER(POLLER* poller);
// Watches `fd` for `interest` (READABLE, WRITABLE, both, or 0: kept in the
// set but never reported) under `key`, adding it or changing how it is
// watched. 0, or -1 when the system refused (the handle is then not in the
// set). From the waiting thread only.
std::int32_t WATCH(POLLER* poller, std::int32_t fd, std::uint64_t key, std::uint32_t interest);
// As WATCH, for a handle the set is not known to hold: a new one, or a
// number given out again since the handle that had it was closed. One call
// where WATCH on Linux makes two for a new handle (a change that fails,
// then the addition); a handle the set holds after all is changed instead.
// From the waiting thread only, but for ANY_THREAD_STARTS_WATCHING.
std::int32_t START_WATCHING(POLLER* poller, std::int32_t fd, std::uint64_t key,
                            std::uint32_t interest);
// True where START_WATCHING may be called from any thread, the waiting one
// included, at any time (Linux: the set is the system's); false where the
// set is the waiting thread's alone (Windows).
bool ANY_THREAD_STARTS_WATCHING();
// Removes `fd` from the set; nothing when it is not there. A call on the
// handle: make it only while `fd` is open. From the waiting thread only.
void UNWATCH(POLLER* poller, std::int32_t fd);
// Drops what the set holds for `fd`, a handle that has been closed or is
// being closed, making no call on it, so its number may already name
// another handle. (Linux: nothing to do, a closed descriptor leaves the set
// by itself. Windows: the entry leaves the list.) From the waiting thread
// only.
void FORGET(POLLER* poller, std::int32_t fd);
// True where a closed handle leaves every set by itself (Linux), so that a
// set's thread need not hear of a close to stop watching it; false where
// FORGET has work to do (Windows).
bool CLOSED_HANDLES_LEAVE_SETS();
// Waits up to `seconds` (negative: without limit) until a watched handle is
// ready or WAKE_POLLER is called, and writes at most `capacity` reports.
// Returns their count: 0 after a time-out, a wake-up alone or a signal that
// interrupted the wait, -1 when the wait itself failed. Linux keeps the time to the microsecond;
// Windows rounds it up to whole milliseconds.
std::int32_t WAIT_FOR_READINESS(POLLER* poller, READINESS* ready, std::int32_t capacity,
                                double seconds);
// Ends the current or next WAIT_FOR_READINESS of the set early. From any
// thread; wake-ups before a wait begins count once.
void WAKE_POLLER(POLLER* poller);

// ---- errors ----------------------------------------------------------------

// The few kinds of failure the library names in its own words.
enum class FAILURE { REFUSED, TIMED_OUT, UNREACHABLE, RESET, ADDRESS_IN_USE, OTHER };
// The calling thread's last system error code (errno; on Windows
// WSAGetLastError), and putting one back, so that a clean-up call between a
// failure and its report cannot change what is reported. The calls above
// leave the code of their failure there; CONNECT_WITHIN too on a refusal
// (the connect's own error) and on its time-out (the system's "timed out").
std::int32_t LAST_ERROR();
void SET_LAST_ERROR(std::int32_t code);
// Makes the system's "timed out" the thread's last error.
void SET_TIMED_OUT();
FAILURE FAILURE_KIND(std::int32_t code);
// The system's own text for a code of LAST_ERROR, without a trailing full
// stop or line end; empty for 0.
std::string ERROR_MESSAGE(std::int32_t code);

// ---- either family ---------------------------------------------------------
// The same calls on endpoints of either family. Every endpoint they report
// gives an IPv4-mapped IPv6 address as plain IPv4 (what a dual-stack socket
// sees of an IPv4 peer); an endpoint of no family makes every call fail.

// A new stream / datagram socket of `family` (ENDPOINT::IPV4 or IPV6),
// close-on-exec; -1 when none can be made (also for any other family).
std::int32_t STREAM_SOCKET(std::uint16_t family);
std::int32_t DATAGRAM_SOCKET(std::uint16_t family);
// IPV6_V6ONLY of an IPv6 socket: true takes IPv6 peers only, false IPv4
// peers too (as mapped addresses). 0, or -1 where the system refuses.
std::int32_t SET_IPV6_ONLY(std::int32_t fd, bool only);
std::int32_t CONNECT_TO(std::int32_t fd, const ENDPOINT& peer);
std::int32_t CONNECT_WITHIN(std::int32_t fd, const ENDPOINT& peer, double seconds);
std::int32_t BIND_TO(std::int32_t fd, const ENDPOINT& local);
// Starts a connect and returns without waiting: 0 when already connected,
// WOULD_BLOCK while it goes on, -1 when it failed at once. Leaves the socket
// non-blocking (SET_BLOCKING turns it back).
std::int32_t START_CONNECT(std::int32_t fd, const ENDPOINT& peer);
// The most connects WAIT_CONNECTS watches at once.
constexpr std::int32_t MAX_CONNECT_WAITS = 64;
// Waits up to `milliseconds` (negative: without limit) until one of the
// `count` started connects has an outcome: its index, or -1 on a time-out
// (or a count of 0 or above MAX_CONNECT_WAITS).
std::int32_t WAIT_CONNECTS(const std::int32_t* fds, std::int32_t count, std::int32_t milliseconds);
// The outcome of a started connect, never waiting: 0 connected, -1 refused
// or failed (the connect's own error then the thread's LAST_ERROR),
// WOULD_BLOCK still going on.
std::int32_t CONNECT_OUTCOME(std::int32_t fd);
// Puts the socket back in blocking mode: 0 or -1.
std::int32_t SET_BLOCKING(std::int32_t fd);
// The local / peer endpoint of `fd`: 0, or -1 with `endpoint` untouched.
std::int32_t LOCAL_ENDPOINT(std::int32_t fd, ENDPOINT& endpoint);
std::int32_t PEER_ENDPOINT(std::int32_t fd, ENDPOINT& endpoint);
// As SEND_TO with a record. An IPv4 destination on an IPv6 (dual-stack)
// socket goes to its IPv4-mapped address; one of no family is refused as
// the system refuses a family it does not know.
std::int32_t SEND_TO(std::int32_t fd, const void* buffer, std::int32_t len, const ENDPOINT& to);
// As RECEIVE_DATAGRAM with a record; after SHUTDOWN_BOTH `from` has no
// family.
std::int32_t RECEIVE_DATAGRAM(std::int32_t fd, void* buffer, std::int32_t len, ENDPOINT& from);
// As RECEIVE_DATAGRAM_NOW with a record.
std::int32_t RECEIVE_DATAGRAM_NOW(std::int32_t fd, void* buffer, std::int32_t len, ENDPOINT& from);

// ---- addresses and names ---------------------------------------------------

// What inet_addr gives for the text: the address in network byte order, or
// -1. A text holding a NUL byte gives -1.
std::int32_t DOTTED_TO_IPV4(const std::string& text);
// The first IPv4 address the resolver answers for `name`, or -1.
std::int32_t LOOKUP_IPV4(const std::string& name);
// The resolver's own text for the calling thread's last LOOKUP_IPV4 that
// failed; empty after one that succeeded.
std::string LOOKUP_FAILURE();
// Every address the resolver answers for `name`, both families, in its
// order, each once, with port 0; empty when none. LOOKUP_FAILURE tells why,
// as after LOOKUP_IPV4 (an empty name fails at once, without a lookup).
std::vector<ENDPOINT> LOOKUP_ALL(const std::string& name);
// The interface index of a zone name ("lo", "eth0"), or 0 when there is no
// such interface. Windows names its zones by number only: always 0 there.
std::uint32_t ZONE_INDEX(const std::string& name);
// Dotted decimal text of an address in network byte order.
std::string IPV4_TO_DOTTED(std::int32_t ipv4);
std::uint16_t HOST_TO_NETWORK_16(std::uint16_t value);
std::uint16_t NETWORK_TO_HOST_16(std::uint16_t value);

// ---- time ------------------------------------------------------------------

// Seconds on the monotonic clock, or on the clock a test put in its place.
double NOW_SECONDS();
// Seconds on the real monotonic clock, never the one REPLACE_CLOCK put in
// place: for bounds that a test clock must not stretch.
double REAL_SECONDS();
// Replaces the clock behind NOW_SECONDS; null restores the real one. For
// tests of time-dependent logic.
void REPLACE_CLOCK(double (*clock)());
// Sleeps one millisecond.
void SLEEP_ONE_MS();
// A worker's cycle clock: sleeps until the next tick, 1 ms after the previous
// tick was due, so that neither the kernel's wake-up delay nor the cycle's
// own work stretches the 1 ms period. A thread that has fallen more than a
// tick behind starts afresh 1 ms from now instead of catching up. `tick`
// starts at 0 and belongs to one thread. Uses the real monotonic clock, never
// one put in place by REPLACE_CLOCK.
void SLEEP_UNTIL_NEXT_TICK(std::int64_t& tick);
// After a wait of its own that may have lasted many ticks: moves `tick` to the
// last tick of the same 1 ms grid that is due by now, so that the next
// SLEEP_UNTIL_NEXT_TICK ends on the grid, as if the thread had ticked all
// along, instead of starting afresh 1 ms from now.
void KEEP_TICK_GRID(std::int64_t& tick);

// ---- threads ---------------------------------------------------------------

using THREAD_HANDLE = std::uint64_t;
// Starts `procedure(argument)` on a new thread with at least `stack_bytes` of
// stack, rounded up to what the platform and the build's sanitizers need.
// Returns false when the thread cannot be started, also when memory for the
// start runs out; never throws.
bool START_THREAD(THREAD_HANDLE& thread, void (*procedure)(void*), void* argument,
                  std::size_t stack_bytes);
// Waits for the thread to end.
void JOIN_THREAD(THREAD_HANDLE thread);
// The stack size START_THREAD gives for a request of `stack_bytes`.
std::size_t STACK_SIZE_FOR(std::size_t stack_bytes);
// Lets the calling thread's short sleeps end as close to their time as the
// kernel can (no timer slack).
void USE_PRECISE_SLEEPS();

// ---- console ---------------------------------------------------------------

// Blocks until a key is pressed: on a terminal one key, without Enter, with the
// terminal's mode restored afterwards; otherwise one byte or the end of input.
void WAIT_FOR_KEY();
// true when standard error is a terminal (a console on Windows), so that a
// program may draw a progress line there.
bool STANDARD_ERROR_IS_TERMINAL();

}  // namespace TESK::PLATFORM
