// tesknet's connection object. A SOCKET owns a send buffer, a receive buffer
// and two worker threads: puts append to the send buffer and return, gets copy
// out of the receive buffer, and the workers move bytes between the buffers
// and the network in the background. Each worker cycle begins with a 1 ms
// sleep, timed from when the previous one was due to end, so cycles come
// once per millisecond while there is work; the receive worker takes at most
// 8192 bytes a cycle, which bounds one connection's receive rate near 8 MB/s.
// A worker with no work (no connection, or nothing to send) waits without
// cost until some arrives. That is the paced design, every object's default.
// An unpaced object (SET_PACED(0)) drops the tick: its workers wait for the
// connection to be readable or writable and move as much as it takes. In
// both modes a waiting caller (a get, a timed accept, CLOSE's drain,
// WAIT_SENT) sleeps until what it waits for can have happened (bytes stored,
// a close, send progress, a hold) or its deadline, so a caller waiting on an
// idle connection costs nothing; a paced waiter sees bytes at the cycle that
// stores them.
//
// Conventions: true is -1, false is 0 (the calls tesknet adds take any
// non-zero value as true). Failures are returned, never thrown, except by
// the constructor (see there). Time-outs of the typed and
// string-array transfers are milliseconds: -1 one attempt, 0 no limit, above
// 0 that many milliseconds. Every conversion of a floating-point value to an
// integer rounds to the nearest integer, halves to the even neighbour.
// The receive side has one reader at a time; the object is opened by one
// thread at a time; SET_HOLD is called by one thread at a time.
//
// Transport kinds. `kind` says what the handle is; every opening that stores
// `handle` sets it, together with the handle in one step.
//   0  stream (TCP): OPEN_CLIENT and the accepts (ACCEPT, ACCEPT_FROM), also
//      on an object whose earlier connection was a datagram socket. A send
//      or receive that fails, or the peer's end of the stream, closes the
//      object. OPEN_SERVER stores only the listener, which is not the
//      connection: it leaves the kind, and the datagrams queued, of a
//      connection that is open as they are.
//   1  datagram (UDP) socket connected to one peer: OPEN_DATAGRAM_PEER. It
//      sends to that peer and receives only from it. A send that fails closes
//      the object: once the peer's system has answered a datagram with "port
//      unreachable", the next send fails and the object closes. A failed
//      receive never closes: the receive worker takes such an error off the
//      socket (so that nothing wakes for it again and again) and holds it
//      for the next send to report.
//   2  datagram socket bound to a local port: OPEN_DATAGRAM. It receives from
//      anyone and sends to the destination of each datagram (SET_DESTINATION
//      or send_to). Nothing ever closes it but CLOSE.
// Kinds 1 and 2 can be read and written two ways on the same object:
//   - as a byte stream, with every put and get, exactly as before: puts made
//     between two send cycles travel together as one datagram (a run of more
//     than 65507 bytes, which no datagram carries, as several datagrams of
//     at most that size, in order); received
//     datagrams read back as one stream; recv_from holds the sender of the
//     latest datagram (kind 2), also of an empty one;
//   - message by message, with PUT_DATAGRAM and GET_DATAGRAM: each
//     PUT_DATAGRAM goes out alone as one datagram, never merged with any
//     other put; each GET_DATAGRAM takes exactly one received datagram.
// The two ways share the bytes, and each byte is read once: stream gets take
// bytes from the front of the datagram queue too (a datagram they read in
// full is gone for GET_DATAGRAM; one they read in part leaves its unread rest
// as the next GET_DATAGRAM's message), and GET_DATAGRAM removes its bytes from
// the stream. Stream puts queued before a PUT_DATAGRAM go out before it, as
// one datagram of their own. Datagrams are received whole up to the largest
// IPv4 payload, 65507 bytes (kinds 1 and 2 receive into a heap buffer of that
// size; stream kind 0 keeps the 8192-byte chunk), so nothing is cut. An empty
// datagram names its sender in recv_from and is a message of its own for
// GET_DATAGRAM; to the stream gets it adds no byte. Boundaries are kept in
// lengths beside the byte buffers (tesknet/socket/datagram-queue.h).
//
// Puts are safe from any number of threads: each put call (PUT_RAW, the
// typed and string-array PUTs, PUT_LINE, PUT_TEXT and the protocol writers)
// queues its bytes in one piece, never interleaved with another call's. One
// put at a time runs, so a put waiting under a send limit keeps the others
// waiting behind it until it is done or gives up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#if __cplusplus >= 202002L && __has_include(<span>)
#include <span>
#define TESKNET_HAS_SPAN 1
#endif

#include "tesknet/net.h"
#include "tesknet/platform/platform.h"
#include "tesknet/socket/datagram-queue.h"
#include "tesknet/socket/parts.h"

namespace TESK {

class DEADLINE;
struct TLS_STATE;  // tesknet/tls/state.h

// Lock guard on one mutex: locks in its constructor, unlocks in its destructor.
class ENGINE;
class ENGINE_CORE;
struct ENGINE_SLOT;

class SCOPED_LOCK {
  public:
    explicit SCOPED_LOCK(std::mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
    ~SCOPED_LOCK() { mutex_.unlock(); }
    SCOPED_LOCK(const SCOPED_LOCK&) = delete;
    SCOPED_LOCK& operator=(const SCOPED_LOCK&) = delete;

  private:
    std::mutex& mutex_;
};

class SOCKET {
  public:
    // Starts both workers and allocates both 4096-byte buffers. Throws
    // std::bad_alloc when a buffer cannot be allocated and std::system_error
    // when a worker cannot be started (also when memory for starting it ran
    // out), leaving nothing behind: a worker already started is stopped and
    // joined, and the buffers are freed, before the throw.
    SOCKET();
    // An object that `engine`'s threads serve (tesknet/engine.h) instead of
    // workers of its own: it starts no thread, and every call, guarantee and
    // default of this class holds as for an object with workers. Throws
    // std::bad_alloc as SOCKET() does. Destroy it before its engine; one
    // left behind is closed by the engine's destructor and refuses every
    // opening from then on.
    explicit SOCKET(ENGINE& engine);
    // Releases a held sender, closes (CLOSE, with its bounded drain), stops
    // and joins both workers (an engine object: leaves its engine, whose
    // threads no longer touch it once this returns). Returns within about
    // LINGER() seconds even when the peer never sends or has stopped
    // reading.
    ~SOCKET();
    // An object never moves or copies: its workers hold its address. So a
    // std::vector<SOCKET> does not compile; keep many objects in a
    // container that never moves its elements (std::deque with
    // emplace_back, std::list) or hold each in a std::unique_ptr.
    // On Windows, `using namespace TESK` makes `SOCKET` ambiguous with
    // Winsock's own type: write TESK::SOCKET there.
    SOCKET(const SOCKET&) = delete;
    SOCKET& operator=(const SOCKET&) = delete;
    SOCKET(SOCKET&&) = delete;
    SOCKET& operator=(SOCKET&&) = delete;

    // ---- socket object --------------------------------------------------

    // true (-1) parks the send worker at the top of its next cycle and returns
    // once it is parked. The worker's send never blocks and its wait for a
    // full connection to take bytes lasts at most 10 ms, so this returns
    // within about 11 ms, also when the peer has stopped reading. A hold
    // request while a hold is already in place returns at once. While parked nothing
    // is sent and puts go on queuing. false (0) releases it: the worker runs
    // on with its cycle, so what was queued goes out, and a hold asked for
    // right after the release (even before the worker woke) parks it at the
    // top of its next cycle. Any other value changes nothing.
    void SET_HOLD(std::int32_t hold);
    // Received bytes waiting to be read. Takes no lock; whatever the workers
    // do meanwhile the count was true at some instant, or, while the reader's
    // own bytes are being moved, too small, never too large.
    std::int32_t AVAILABLE();
    // Waits for the send worker to drain the send buffer, then closes the
    // connection and the listening handle. The wait ends early, leaving the
    // unsent bytes queued (buffers survive CLOSE), when no connection is open,
    // when the send worker is held, or when the connection has taken no byte
    // for LINGER() seconds on the real clock (a peer that stopped
    // reading; a slow one that still reads keeps the drain going). Workers
    // blocked on the connection are woken; the descriptor is given back only
    // once no worker is inside a call on it, and the object reads as closed
    // only once every byte received on the connection is buffered. Accepts
    // waiting on the listener end. Returns 0, or -1 when a platform close
    // failed (the listener then stays open for a later CLOSE).
    std::int32_t CLOSE();
    // Closes at once: drops every byte queued to send, and what the system
    // still holds to send, and closes the connection with a reset (the peer
    // sees "connection reset", not an orderly end), then closes the
    // listener. Returns within milliseconds however much is queued and
    // however stalled the peer. Received bytes stay readable. 0, or -1 as
    // CLOSE.
    std::int32_t CLOSE_NOW();
    // How long CLOSE (and so the destructor) keeps draining while the
    // connection takes no byte: CLOSE_LINGER_SECONDS (2 s) unless set. 0
    // closes without waiting (unsent bytes stay queued, as CLOSE leaves
    // them); negative or NaN is stored as 0. Per object, at any time.
    void SET_LINGER(double seconds);
    double LINGER();
    // true when neither a connection nor a listening handle is open.
    std::int32_t IS_CLOSED();
    // Why the object is as it is, in plain words, with the system's own text
    // in parentheses where there is one: after a failed opening, its cause
    // (refused, timed out, no route, name not found with the resolver's
    // message, already open, bad port, port in use); after the connection
    // closed by itself, why (the peer closed, reset by the peer, port
    // unreachable, a failed send or receive, out of memory); after a CLOSE
    // that closed something, that it was closed. Empty before any of these
    // and after a successful opening. A CLOSE of an object that had closed
    // by itself keeps that cause. Kind 2 adds, after "; " when there is a
    // cause, how many datagrams the system refused and the send worker
    // dropped since the opening (SENDS_REFUSED), with the system's text for
    // the last. The plain words are the same on every system. Safe from any
    // thread.
    std::string ERROR_DETAIL();
    // true (-1, the default): the paced design, one tick-timed cycle per
    // millisecond and 8192 received bytes a cycle. false (0): unpaced, the
    // same object at the speed of the network. The receive worker waits for
    // the connection to be readable and takes what is there into the receive
    // buffer (stream connections: until the system has no more, in steps of
    // RECEIVE_STEP_BYTES; datagrams: one a wake-up), stopping while
    // RECEIVE_BACKLOG_BYTES are unread, so a reader that stops reading makes
    // the peer wait instead of growing this process's memory; the send worker
    // sends as soon as bytes are pending and again whenever the connection
    // takes bytes, and a stream put or PUT_DATAGRAM (whole, or queued) that
    // finds nothing queued and answers
    // received bytes, follows a quiet millisecond or is at least 64 KiB hands
    // its bytes to the connection itself, straight from the caller's memory
    // and without blocking, in one send of at most SEND_SLICE_BYTES (what
    // that send does not take is queued for the worker, so a large put holds
    // the send side no longer than one worker send; room for all of a put is
    // made first, so a put that cannot be queued sends nothing, and false
    // makes the send buffer ready for puts up to UNPACED_SEND_BLOCK_BYTES, as
    // address space only); a waiting get (typed, string array, GET_SOME,
    // GET_UNTIL, GET_LINE, waiting peek, GET_DATAGRAM) without a receive
    // limit receives from the connection itself while the worker stands
    // aside (AWAIT_BYTES): a typed get or GET_SOME that finds nothing
    // buffered straight into its own memory, the others into the buffer;
    // CLOSE's drain, the timed accepts and gets that find the worker
    // receiving wake when what they wait for happens, so every time-out
    // keeps its meaning. Limits, rates, hold, linger and every result are
    // those of the paced object. Any other non-zero value, C++'s `true`
    // included, means true (-1), as for every call tesknet adds to the
    // original interface (the original calls keep the -1 / 0 rule). May be
    // called at any time, also while connected and from any thread: each
    // worker and each waiting caller takes the new mode at its next wait; a
    // worker blocked on the connection (a paced receive, an unpaced wait for
    // readable) switches once it wakes, on arriving bytes, a close or the end
    // of a 10 ms wait for a full connection. No byte is lost or reordered by
    // a switch: both modes move the same buffers in the same order.
    void SET_PACED(std::int32_t paced);
    std::int32_t IS_PACED();
    // Workers with nothing to do wait instead of ticking: without a
    // connection until one is stored, and the send worker with an empty queue
    // until a put, a hold request or the stop. Every opening and put wakes
    // them; a caller that stores a handle into `handle` itself (kinds 1 and
    // 2) calls this afterwards, or the workers see it only within 30 s.
    void WAKE_WORKERS();

    // Limits in kilobytes (1024 bytes) per second, kept as bytes per second.
    // Values beyond the int32 range are clamped to it and NaN stores 0; a
    // limit of 0 or below means no limit everywhere.
    void SET_RECV_LIMIT(double kilobytes_per_second);
    void SET_SEND_LIMIT(double kilobytes_per_second);
    double RECV_LIMIT();
    double SEND_LIMIT();
    // Bytes per second that GET_RAW took (not peeking) / PUT_RAW queued in the
    // last completed rate window: the window's bytes divided by its length.
    // A window ends at the first such call at least 1 s after it began; until
    // then the previous window's rate is returned (0 at first).
    std::int32_t RECV_RATE();
    std::int32_t SEND_RATE();

    // The object's own endpoint record: the server connected to, the local
    // endpoint bound, or the peer of the last accepted connection. It holds
    // the IPv4 record for every IPv4 endpoint, also for an IPv4 client of a
    // dual-stack listener (never a mapped address); for an IPv6 endpoint it
    // holds family 0, address 0 and the port (PEER() and LOCAL() have the
    // whole endpoint).
    ADDRESS_RECORD& ADDRESS();
    // The two ends of the current connection, or of the binding when there
    // is no connection (a listener, a kind-2 datagram socket), in either
    // family, noted when the object was opened or accepted: LOCAL() with the
    // port the system chose for port 0, PEER() the far end, an endpoint of
    // no family where there is none (a listener, kind 2, before any opening).
    // An IPv4 peer of a dual-stack socket reads as plain IPv4. Both keep
    // their values after CLOSE, as ADDRESS() does, until the next opening.
    ENDPOINT PEER();
    ENDPOINT LOCAL();

    // ---- opening connections --------------------------------------------
    // Each blocks the caller while the platform connects, resolves or waits.
    // An opening that would store over a handle that is still open refuses
    // instead, touching nothing: OPEN_CLIENT returns ERROR_CONNECT and
    // OPEN_SERVER ERROR_LISTEN without making a socket, and the accepts return
    // false. CLOSE first to open again.

    // Connects to ipv4_address (network byte order) : port (host order),
    // within CONNECT_TIMEOUT() when that is above 0 (else ERROR_CONNECT, no
    // descriptor left behind). Kind 0.
    ERROR_CODE OPEN_CLIENT(std::int32_t ipv4_address, std::uint16_t port);
    // Resolves `host` as RESOLVE does, then connects. The time-out covers the
    // lookup only in part: the system resolver cannot be cut short, so a slow
    // lookup runs to its end (bounded by the resolver's own configuration),
    // but its time counts against the time-out, and when it used the time-out
    // up the result is ERROR_CONNECT without a connect.
    //
    // Every address the name has is tried (RESOLVE_ALL), and with more than
    // one they are raced as CONNECT_ANY describes (RFC 8305): the first
    // attempt goes to the name's first IPv4 address, so a name that has one
    // reaches the endpoint, with the same ADDRESS(), that it reached when
    // only IPv4 was tried, whenever that address answers; when it does not,
    // the next address is tried 250 ms later (at once after a refusal) and
    // the first to connect wins. CONNECT_TIMEOUT() bounds the whole race.
    // ERROR_RESOLVE when the name has no address of either family; after
    // ERROR_CONNECT, ADDRESS() holds the first address tried.
    ERROR_CODE OPEN_CLIENT(const std::string& host, std::uint16_t port);
    // Connects to `peer` of either family, within CONNECT_TIMEOUT() when
    // that is above 0. ADDRESS() holds the peer's record form (see ADDRESS),
    // also after ERROR_CONNECT. Kind 0.
    ERROR_CODE OPEN_CLIENT(const ENDPOINT& peer);
    // Listens on `port` with `backlog` for IPv4 clients, exactly as before,
    // and for IPv6 clients too where the system allows a dual-stack socket
    // (LISTEN_DUAL_STACK: Linux and Windows do; it falls back to IPv4 only
    // where IPv6 is missing, dual-stack sockets are refused, or the IPv6
    // port is held by another socket). ADDRESS() then holds address 0 and
    // the port bound: the one the system chose when `port` is 0. The
    // connections accepted on it are kind 0; the kind of an open connection
    // of this object is not changed.
    ERROR_CODE OPEN_SERVER(std::uint16_t port, std::int32_t backlog);
    // Listens on one local endpoint of either family: 127.0.0.1 or ::1 takes
    // clients of that address only, "::" clients of both families where the
    // system allows (IPv6 only otherwise). ADDRESS() holds its record form,
    // LOCAL() the endpoint bound. ERROR_BIND for an address that is not the
    // machine's.
    ERROR_CODE OPEN_SERVER(const ENDPOINT& local, std::int32_t backlog);
    // Listens on one local address only (network byte order; 127.0.0.1 takes
    // loopback clients only), else as above. An address that is not one of
    // the machine's gives ERROR_BIND.
    ERROR_CODE OPEN_SERVER(std::int32_t ipv4_address, std::uint16_t port, std::int32_t backlog);
    // Kind 2: a datagram socket bound to any local address and `local_port`
    // (0: the system chooses). ADDRESS() holds the local endpoint with the
    // port actually bound. No address reuse is set: a port another socket
    // holds gives ERROR_BIND. Refused (ERROR_BIND, nothing made) while a
    // connection handle is open. send_to is left as it was.
    ERROR_CODE OPEN_DATAGRAM(std::uint16_t local_port);
    // Kind 2 bound to one local endpoint of either family (127.0.0.1 only:
    // datagrams sent to 127.0.0.2 do not arrive; "::" takes IPv4 senders too
    // where the system allows), else as above. ADDRESS() holds its record
    // form, LOCAL() the endpoint bound.
    ERROR_CODE OPEN_DATAGRAM(const ENDPOINT& local);
    // Kind 1: a datagram socket connected to ipv4_address : port, bound to
    // `local_port` (0: the system chooses). It receives only from that peer.
    // ADDRESS() holds the peer. Connecting sends nothing, so a peer that is
    // not there shows only later: the send after its "port unreachable"
    // fails and closes the object. Refused (ERROR_CONNECT) while a connection
    // handle is open.
    ERROR_CODE OPEN_DATAGRAM_PEER(std::int32_t ipv4_address, std::uint16_t port,
                                  std::uint16_t local_port = 0);
    // Resolves `host` (RESOLVE_ALL), then as above to its first IPv4 address
    // or, when it has none, to its first IPv6 one: there is no handshake to
    // race. ADDRESS() holds the peer's record form. CONNECT_TIMEOUT() bounds
    // it as far as it bounds the lookup of OPEN_CLIENT by host; there is no
    // connect to wait for.
    ERROR_CODE OPEN_DATAGRAM_PEER(const std::string& host, std::uint16_t port,
                                  std::uint16_t local_port = 0);
    // Seconds OPEN_CLIENT (and the lookups of the host forms) may take. 0,
    // the default, waits as long as the system does (minutes for a peer that
    // never answers); +infinity (no limit, as for every other time-out), a
    // negative value or NaN is stored as 0. A finite value however large is
    // kept, and waited for up to a century.
    void SET_CONNECT_TIMEOUT(double seconds);
    double CONNECT_TIMEOUT();
    // Accepts a connection on this object's listener. The time-out: 0 or
    // +infinity waits without limit, a negative one, -infinity or NaN polls
    // once, a positive one waits until that many seconds have passed, trying
    // again as soon as the listener is readable. true when accepted; the peer's endpoint is then in
    // ADDRESS(). false on a time-out, a failed accept, and promptly, whatever
    // the time-out, when the listener is closed meanwhile. Any number of
    // threads may accept on one listener at once; a connection another caller
    // took first counts as none yet.
    std::int32_t ACCEPT(double timeout_seconds);
    // Accepts on `listener_owner`'s listener into this object, as ACCEPT does.
    // While it waits, `listener_owner`'s CLOSE ends the wait and gives the
    // listener's number back only once this call has stopped using it, so a
    // waiting accept never takes a connection meant for another listener.
    std::int32_t ACCEPT_FROM(SOCKET& listener_owner, double timeout_seconds);
    // How long a TLS server handshake may take when the accept waits without
    // limit or polls once.
    static constexpr double TLS_ACCEPT_HANDSHAKE_SECONDS = 10.0;

    // ---- TLS on stream connections (tesknet/tls/) -----------------------
    // An optional TLS layer, built on OpenSSL 3 when the build has it
    // (TESKNET_TLS). Once a connection is protected, puts and gets carry
    // plaintext in the buffers and the workers carry TLS records on the
    // wire; limits and rates count plaintext. A build without TLS returns
    // ERROR_TLS from each opening call, and ERROR_TEXT(ERROR_TLS) then says
    // that TLS is not built in. Datagram kinds refuse TLS with ERROR_TLS.

    // Connects as OPEN_CLIENT by host does, then completes a TLS handshake
    // before it returns: `host` goes out as the server name (SNI, unless it
    // is an address literal) and the server's certificate must chain to a
    // trusted root (SET_TLS_TRUST) and name `host` (or hold the address,
    // for an address literal), unless SET_TLS_VERIFY(0). CONNECT_TIMEOUT()
    // bounds lookup, connect and handshake together. ERROR_NONE only once
    // the handshake is done; ERROR_TLS when it failed (the peer does not
    // speak TLS, closed, sent garbage, no common protocol), ERROR_TLS_VERIFY
    // when the certificate is not trusted or does not name the host, the
    // opening's own codes before that. A failure leaves the object closed
    // and no descriptor open.
    ERROR_CODE OPEN_CLIENT_TLS(const std::string& host, std::uint16_t port);
    // Upgrades the open stream connection to TLS as a client (STARTTLS):
    // bytes queued before the call go out in the clear first, bytes received
    // before the call stay readable as they were, and everything after the
    // handshake is protected. Blocks until the handshake ends, within
    // CONNECT_TIMEOUT() when that is above 0. Verifies as OPEN_CLIENT_TLS
    // does, against `server_name`. Returns as OPEN_CLIENT_TLS; a failed
    // handshake closes the connection. ERROR_TLS at once, changing nothing,
    // when no stream connection is open or it is protected already.
    ERROR_CODE START_TLS_CLIENT(const std::string& server_name);
    // The certificate chain and private key (PEM files) this object's
    // listener presents: from then on every connection accepted on it
    // (ACCEPT, and ACCEPT_FROM with this object as the listener) completes
    // the server side of a handshake before the accept returns true. A
    // client whose handshake fails or stalls is dropped and the accept goes
    // on waiting within its own time-out. May be set before or after
    // OPEN_SERVER and survives CLOSE; two empty names turn it off. ERROR_TLS
    // (setting kept as it was) when the files cannot be loaded or do not
    // match.
    ERROR_CODE SET_TLS_SERVER(const std::string& certificate_chain_file,
                              const std::string& private_key_file);
    // The roots (a PEM file) that client handshakes trust instead of the
    // system's store; empty, the default, trusts the system's store.
    void SET_TLS_TRUST(const std::string& ca_file);
    // true (-1, the default) verifies the server's certificate; false (0)
    // accepts any certificate, for tests only. Any other value changes
    // nothing.
    void SET_TLS_VERIFY(std::int32_t verify);
    // true while the connection is protected.
    std::int32_t IS_TLS();
    // One line for logs: protocol version, cipher and the peer certificate's
    // subject; empty without TLS.
    std::string TLS_TEXT();

    // ---- put family -----------------------------------------------------
    // The send bound (SET_SEND_BOUND) applies to every put: one that would
    // leave more than that many bytes queued queues nothing and fails.

    // Bytes queued to send and not yet handed to the system. Takes no lock;
    // true at some instant.
    std::int32_t SEND_QUEUED();
    // Waits up to `timeout_seconds` (the rule of GET_SOME) until at most
    // `at_most` bytes are queued to send: true then (at once when already
    // so), false on a time-out and at once when no connection is open or the
    // sender is held with more queued, since nothing drains it then. A bulk
    // sender keeps its memory bounded with one call after each put.
    std::int32_t WAIT_SENT(std::int32_t at_most, double timeout_seconds);
    // The send backlog bound: a put that would leave more than `bytes`
    // queued queues nothing and returns its failure (0 / false); 0, the
    // default, or below: none. Puts that are refused can be tried again
    // once the queue drains (WAIT_SENT). A string-array put checks each
    // string; those before a refused one stay queued.
    void SET_SEND_BOUND(std::int32_t bytes);
    std::int32_t SEND_BOUND();

    // Appends up to `len` bytes to the send buffer under the send limit and
    // returns how many were queued: 0, `len`, or fewer when the limit clips
    // the call. Queues on a closed object too (they go out after the next
    // opening). Returns 0 when `len` is not positive or when the buffer cannot
    // grow (out of memory, or beyond 2 GiB queued).
    std::int32_t PUT_RAW(const void* source, std::int32_t len);
    // Queues `elems` elements as they lie in memory. false on a closed object
    // (nothing queued), when `elems` is negative or its byte count exceeds
    // int32, or when the send limit did not let every element go within
    // `timeout`. What a put that gives up leaves queued is whole elements: an
    // element is started only before the time-out and only when the bucket
    // has room for all of it, so the call returns at the time-out; while
    // the limit holds it back it sleeps until the bucket's next drain (every
    // 0.1 s) or the time-out, whichever comes first. Only under a limit smaller than one element (a
    // few bytes per second) is an element started with the room there is;
    // once started it is finished, which can run past the time-out by the
    // time the limit takes to move one element. Without a limit every byte is
    // queued at once.
    std::int32_t PUT(const std::uint8_t* data, const std::int32_t& elems, std::int32_t timeout);
    std::int32_t PUT(const std::uint16_t* data, const std::int32_t& elems, std::int32_t timeout);
    std::int32_t PUT(const std::int32_t* data, const std::int32_t& elems, std::int32_t timeout);
    std::int32_t PUT(const std::int64_t* data, const std::int32_t& elems, std::int32_t timeout);
    // Queues each string as a 32-bit little-endian length and its bytes. The
    // time-out applies to each string separately: it bounds the wait for the
    // send limit to make room for that string, length field and bytes
    // together. false on a closed object or when a string could not start in
    // time; the strings queued before it stay queued, each whole, and nothing
    // of it or the later ones is. A string longer than the limit (more than
    // a second's worth) never fits the bucket whole: it starts once its length
    // field fits and is then finished however long that takes, running past
    // the time-out by up to its size divided by the limit. A true or false
    // result always leaves whole strings queued, except when memory runs out
    // between a long string's length field and its bytes.
    std::int32_t PUT(const std::string* strings, const std::int32_t& elems, std::int32_t timeout);
    // Bytes from a `char` array (a std::string's data(), say), as the 8-bit
    // typed put.
    std::int32_t PUT(const char* data, const std::int32_t& elems, std::int32_t timeout) {
        return PUT(reinterpret_cast<const std::uint8_t*>(data), elems, timeout);
    }
#if defined(TESKNET_HAS_SPAN)
    // The typed puts of a whole span (a std::vector, std::array or C array
    // converts to one): as the pointer forms with its size as the count;
    // false for a span longer than int32 elements.
    std::int32_t PUT(std::span<const std::uint8_t> data, std::int32_t timeout) {
        return PUT_SPAN(data.data(), data.size(), timeout);
    }
    std::int32_t PUT(std::span<const std::uint16_t> data, std::int32_t timeout) {
        return PUT_SPAN(data.data(), data.size(), timeout);
    }
    std::int32_t PUT(std::span<const std::int32_t> data, std::int32_t timeout) {
        return PUT_SPAN(data.data(), data.size(), timeout);
    }
    std::int32_t PUT(std::span<const std::int64_t> data, std::int32_t timeout) {
        return PUT_SPAN(data.data(), data.size(), timeout);
    }
#endif
    // Queues the text and CR LF, waiting under a send limit until every byte
    // is queued. Queues on a closed object too. true, or false (nothing
    // queued) when the send buffer cannot grow to take the line (out of
    // memory, or 2 GiB pending).
    std::int32_t PUT_LINE(const std::string& text);
    // Queues the text's bytes, waiting under a send limit until every byte is
    // queued. Queues nothing on a closed object, and is true then. false
    // (nothing queued) for a text over 2 GiB or one the send buffer cannot
    // grow to take.
    std::int32_t PUT_TEXT(const std::string& text);
    // PUT_TEXT of a std::string_view or of a NUL-ended text (null: nothing,
    // true), without copying it into a std::string first.
    std::int32_t PUT_TEXT(std::string_view text);
    std::int32_t PUT_TEXT(const char* text) {
        return PUT_TEXT(text == nullptr ? std::string_view() : std::string_view(text));
    }

    // Kind 2: copies `destination` into the object and points send_to at the
    // copy, so no caller-owned record has to outlive anything. Takes
    // send_mutex, so it never races a send. Setting send_to directly keeps
    // working: such a record must stay valid and unchanged until send_to
    // points elsewhere through SET_DESTINATION (which waits out the send
    // worker's reading of it) or the object is destroyed. A destination with
    // port 0, which no datagram can reach, leaves the object without one:
    // PUT_DATAGRAM then refuses and stream bytes wait, as before any
    // SET_DESTINATION.
    void SET_DESTINATION(const ADDRESS_RECORD& destination);
    // The same for a destination of either family. send_to then points at a
    // record holding its record form (family 0 for IPv6), which is what a
    // caller reading *send_to sees; the send worker uses the endpoint. An
    // IPv4 destination on an IPv6 socket bound to "::" goes to its mapped
    // address.
    void SET_DESTINATION(const ENDPOINT& destination);
    // Queues `len` bytes as one datagram that goes out alone, never merged
    // with other puts, behind everything queued before it. In kind 2 it goes
    // to the destination set when it was put (SET_DESTINATION, send_to), so a
    // later SET_DESTINATION does not redirect it. 0 bytes queue an empty
    // datagram. true when queued. false, with nothing queued, for a length
    // no datagram can carry (negative or above 65507), on a closed or stream
    // (kind 0) object, in kind 2 without a destination or with one of port
    // 0, when the send buffer cannot grow, and when the send limit has no
    // room for the whole datagram now (the bucket is then not empty; try
    // again later: a datagram is never cut to fit, and one larger than the
    // bucket goes once the bucket is empty). A kind-2 socket has no
    // connection to fail: a datagram (or a run of stream bytes) the system
    // refuses to send (a broadcast address without permission, a foreign
    // family) is dropped at once, counted in SENDS_REFUSED, and the queue
    // goes on behind it; a send that would block waits for the socket, as
    // on a stream. In kind 1 a failed send closes the object.
    std::int32_t PUT_DATAGRAM(const void* data, std::int32_t len);
    // Kind 2: the datagrams and stream runs the system refused to send and
    // the send worker dropped since the last opening. ERROR_DETAIL adds
    // their count and the system's text for the last of them.
    std::uint32_t SENDS_REFUSED();

    // ---- get family -----------------------------------------------------
    // The receive bound (SET_RECEIVE_BOUND) applies beneath every get: the
    // receive worker takes nothing more from the connection while that many
    // bytes are unread, so the peer waits, as TCP makes it.

    // The receive backlog bound in bytes: while this many received bytes are
    // unread, the receive worker takes no more from the connection (the
    // system's buffers fill and the peer's sends wait), resuming once a
    // reader has taken the backlog down to half. 0: none. A negative value
    // restores the mode's default: none when paced, RECEIVE_BACKLOG_BYTES
    // (512 KiB) unpaced. A caller that needs more buffered at once (a
    // waiting peek, a peeking string array, a timed line read) is served
    // beyond it. RECEIVE_BOUND() gives the bound in force (0 for none).
    void SET_RECEIVE_BOUND(std::int32_t bytes);
    std::int32_t RECEIVE_BOUND();

    // Kinds 1 and 2: takes exactly one received datagram whole into
    // `message` and its sender into `*from` unless `from` is null. It waits
    // up to `timeout_seconds` (0 or +infinity: no limit, negative or NaN: one
    // look) for one to arrive and, under a receive limit, for the limit to
    // admit it whole. true when one was taken. false on a time-out, when the
    // object is closed with none left, and at once on a stream (kind 0)
    // object; `message` and `*from` are then untouched. A datagram that
    // stream gets read in part gives its unread rest; stream bytes left in
    // front of the datagrams (from an earlier stream connection of this
    // object) come out as one message with a zeroed sender.
    // With an ADDRESS_RECORD, an IPv6 sender reads as its record form
    // (family 0, address 0, its port); the ENDPOINT form has every sender.
    std::int32_t GET_DATAGRAM(std::string& message, ADDRESS_RECORD* from, double timeout_seconds);
    std::int32_t GET_DATAGRAM(std::string& message, ENDPOINT* from, double timeout_seconds);
    std::int32_t GET_DATAGRAM(std::string& message, std::nullptr_t, double timeout_seconds);

    // Copies `len` bytes (or fewer when the receive limit clips the call) out
    // of the receive buffer, or nothing when fewer are buffered; removes them
    // unless `peek` is nonzero. Returns the count copied.
    std::int32_t GET_RAW(void* destination, std::int32_t len, std::int32_t peek);
    // The get that reads like a socket's receive: waits up to
    // `timeout_seconds` (0 or +infinity: no limit; negative, -infinity or
    // NaN: one look; above 0: that long) for at least one byte, then takes
    // what is buffered, up to `max_bytes`, under the receive limit (which may
    // let fewer go, and makes it wait while it lets none go). Returns the
    // count taken (above 0); 0 when the time-out passed with nothing taken,
    // or at once when `data` is null or `max_bytes` is not positive; -1 when
    // the stream has ended: no connection is open (the peer closed, CLOSE,
    // or none was ever opened) and nothing is left buffered. A connection
    // reads as ended only once every byte it received is buffered, so -1
    // never hides a byte. On the datagram kinds it reads the byte stream, as
    // GET_RAW does.
    std::int32_t GET_SOME(void* data, std::int32_t max_bytes, double timeout_seconds);
    // Drops every unread received byte (and datagram) and every byte queued
    // to send, and forgets an over-long line being dropped; the connection,
    // if open, stays open. Useful when an object is opened again, since
    // bytes of an earlier connection otherwise stay readable and queued.
    void DISCARD();
    // Removes `n` buffered bytes; false (nothing removed) when fewer are
    // buffered or `n` is negative.
    std::int32_t SKIP(std::int32_t n);
    // Reads `elems` elements, waiting up to `timeout`. Returns the byte count
    // when all arrived, else 0, with the bytes taken so far in `data_` and
    // `elems` rewritten as their number divided by the width, rounded half to
    // even. Stops waiting once the object is closed with nothing buffered.
    // With `peek` and timeout -1 it copies what is buffered and leaves it;
    // with `peek` and any other timeout it waits until every byte asked for is
    // buffered and then copies them all at once, leaving them buffered.
    // A negative `elems`, or one whose byte count exceeds int32, is refused:
    // 0, `elems` unchanged.
    std::int32_t GET(std::uint8_t* data_, std::int32_t& elems, std::int32_t timeout,
                     std::int32_t peek);
    std::int32_t GET(std::uint16_t* data_, std::int32_t& elems, std::int32_t timeout,
                     std::int32_t peek);
    std::int32_t GET(std::int32_t* data_, std::int32_t& elems, std::int32_t timeout,
                     std::int32_t peek);
    std::int32_t GET(std::int64_t* data_, std::int32_t& elems, std::int32_t timeout,
                     std::int32_t peek);
    // The same into a `char` array, as the 8-bit form.
    std::int32_t GET(char* data_, std::int32_t& elems, std::int32_t timeout, std::int32_t peek) {
        return GET(reinterpret_cast<std::uint8_t*>(data_), elems, timeout, peek);
    }
    // The typed gets with a count that is not a variable (a literal, say):
    // the same result; the count of elements taken is not given back.
    template <typename ELEMENT>
    std::int32_t GET(ELEMENT* data_, std::int32_t&& elems, std::int32_t timeout,
                     std::int32_t peek) {
        std::int32_t count = elems;
        return GET(data_, count, timeout, peek);
    }
#if defined(TESKNET_HAS_SPAN)
    // The typed gets filling a whole span: the byte count when all its
    // elements arrived, else 0, as the pointer forms (which also say how
    // many arrived); false for a span longer than int32 elements.
    template <typename ELEMENT>
    std::int32_t GET(std::span<ELEMENT> data, std::int32_t timeout, std::int32_t peek) {
        if (data.size() > static_cast<std::size_t>(INT32_MAX)) return 0;
        std::int32_t count = static_cast<std::int32_t>(data.size());
        return GET(data.data(), count, timeout, peek);
    }
#endif
    // Reads `elems` strings of the string-array stream. The time-out applies
    // to each string's length; once a length has arrived its bytes are awaited
    // until they are all there or the connection has closed. false on a
    // missing length, a negative length, a string cut short, or an overrun
    // time-out; strings read before keep their contents. A string's memory
    // grows only as its bytes arrive. With `peek` the stream is parsed from
    // the buffer and left unread.
    std::int32_t GET(std::string* strings, const std::int32_t& elems, std::int32_t timeout,
                     std::int32_t peek);
    // Everything received up to and including the first `delimiter`; the
    // rest stays buffered. Returns what there is once the object is closed
    // with nothing buffered. An empty delimiter never matches: it reads until
    // the peer closes. Under a receive limit it takes what each look-ahead
    // copies and so always makes progress. What is buffered is taken at once;
    // while waiting for more it sleeps until bytes arrive or the object
    // closes. Linear in
    // the result's size, whatever the backlog behind it.
    std::string GET_UNTIL(const std::string& delimiter);
    // One line without its CR LF. A last line that the peer ended without CR
    // LF is returned whole.
    std::string GET_LINE();

    // The outcomes of the timed GET_LINE and GET_UNTIL, each tested in one
    // expression (`result == SOCKET::LINE_TAKEN`, ...):
    //   LINE_TAKEN (-1, true): a line is in `line` (it may be empty);
    //   LINE_TIMED_OUT (0, false): the time-out passed; nothing was taken and
    //     `line` is untouched;
    //   LINE_ENDED: the stream has ended (no connection, nothing buffered);
    //     `line` is untouched;
    //   LINE_TOO_LONG: more than LINE_LIMIT() bytes came without an end;
    //     `line` holds the first LINE_LIMIT() of them, which are taken, and
    //     the next timed GET_LINE or GET_UNTIL first drops the rest of that
    //     line, up to and including its end, as it arrives (a time-out meanwhile
    //     leaves what is left of it to the call after), then reads on.
    static constexpr std::int32_t LINE_TAKEN = -1;
    static constexpr std::int32_t LINE_TIMED_OUT = 0;
    static constexpr std::int32_t LINE_ENDED = 1;
    static constexpr std::int32_t LINE_TOO_LONG = 2;
    // One line, waiting up to `timeout_seconds` (0 or +infinity: no limit;
    // negative, -infinity or NaN: one look; above 0: that long) for its end.
    // A line ends at LF, and a CR right before the LF is dropped, so CR LF
    // and bare LF both end lines; a CR elsewhere, and NUL bytes, are part of
    // the line. A last line the peer ended without LF is a line
    // (LINE_TAKEN), and the next call gives LINE_ENDED. Nothing is taken
    // until the line's end is there, so a time-out loses nothing: bytes wait
    // in the receive buffer, which holds up to LINE_LIMIT() + 1 of one line
    // (an unpaced object buffers that much beyond RECEIVE_BACKLOG_BYTES).
    // The receive limit does not apply to these reads.
    std::int32_t GET_LINE(std::string& line, double timeout_seconds);
    // The same with any delimiter: `result` gets the text before the first
    // `delimiter`, which is taken and dropped. An empty delimiter never
    // matches: the text then ends at the end of the stream (or at the limit).
    std::int32_t GET_UNTIL(const std::string& delimiter, std::string& result,
                           double timeout_seconds);
    // Longest text the timed GET_LINE and GET_UNTIL return, in bytes before
    // the delimiter (default 1 MiB); 0 or below: no limit. Per object, at any
    // time; a read under way keeps the limit it began with.
    void SET_LINE_LIMIT(std::int32_t bytes);
    std::int32_t LINE_LIMIT();
    static constexpr std::int32_t DEFAULT_LINE_LIMIT = 1024 * 1024;

    // ---- protocol writers -----------------------------------------------

    // Queues one HTTP/1.0 GET or POST request for `url` ("host/path", any
    // number of leading "http://" removed) in one piece. The method is matched
    // ignoring letter case and sent in capitals, so "post" sends a POST with
    // its body. false, queuing nothing, for any other method and for a URL
    // holding a control byte (0 to 31, 127) or a blank. true otherwise, also
    // when the object is closed and nothing could be queued.
    std::int32_t PUT_HTTP_REQUEST(const std::string& url, const std::string& method,
                                  const std::string& post_data);
    // Queues "PASS password" (only when not empty), "USER user * * *" and
    // "NICK nick", each ended by CR LF. false, queuing nothing, when any
    // argument holds CR, LF or NUL; true otherwise.
    std::int32_t PUT_IRC_LOGIN(const std::string& nick, const std::string& user,
                               const std::string& password);

    // CLOSE gives up draining once the connection has taken no byte for this
    // long.
    static constexpr double CLOSE_LINGER_SECONDS = 2.0;
    // Stack requested for each worker; START_THREAD rounds it up.
    static constexpr std::size_t WORKER_STACK_BYTES = 10140;
    // Bytes the receive worker asks for per cycle (its chunk, on its stack).
    static constexpr std::int32_t RECEIVE_CHUNK_BYTES = 8192;
    // Most bytes the send worker hands to one stream send, so that its copy
    // never costs more than the send and CLOSE can see progress.
    static constexpr std::int32_t SEND_SLICE_BYTES = 256 * 1024;
    // Unpaced: most bytes one receive into the buffer asks for (128 KiB),
    // and the unread backlog (512 KiB, fixed, not settable) at which the
    // receive worker takes no more until a reader has taken it down to half,
    // or a caller needs more buffered at once (a waiting peek, a peeking
    // string array: then as many as it needs). The kernel's buffers hold the
    // rest and the peer waits, as TCP makes it. Each datagram queued (kinds 1
    // and 2) counts RECEIVED_DATAGRAMS::ENTRY_BYTES (64) against the bound
    // beyond its bytes, so unread empty datagrams are bounded too (8192 of
    // them fill it). A stream's receive block is
    // UNPACED_BLOCK_BYTES (1152 KiB) of address space, made ready before its
    // first bytes arrive; only what the backlog uses becomes resident, and it
    // grows only for such a caller. The worker waits for room at most 1 ms at
    // a time; the room for one receive is at least UNPACED_LEAST_ROOM_BYTES
    // unless the backlog's limit leaves less.
    static constexpr std::int32_t RECEIVE_STEP_BYTES = 128 * 1024;
    static constexpr std::int32_t UNPACED_LEAST_ROOM_BYTES = 64 * 1024;
    static constexpr std::int32_t RECEIVE_BACKLOG_BYTES = 512 * 1024;
    static constexpr std::int32_t UNPACED_BLOCK_BYTES =
        2 * RECEIVE_BACKLOG_BYTES + RECEIVE_STEP_BYTES;
    // The most a caller's need raises the receive bound to (NEED_BUFFERED),
    // about 1 GiB, so that the receive indices, which reach at most twice
    // the bound and a step before the unread bytes slide to the front, stay
    // within int32. A waiting peek of more is served only without a bound.
    static constexpr std::int32_t MOST_NEEDED_BYTES =
        (std::numeric_limits<std::int32_t>::max() - RECEIVE_STEP_BYTES) / 2;
    // Unpaced: the send block SET_PACED(0) makes ready (address space only),
    // so that puts up to this size need no allocation.
    static constexpr std::int32_t UNPACED_SEND_BLOCK_BYTES = 1024 * 1024;

    // ---- waiting for news (for the waiting transfers) -------------------
    // The count of news so far: bytes stored by the receive worker, a closed
    // connection, bytes the send worker handed on. A waiting caller takes it
    // before testing what it waits for, and passes it to AWAIT_NEWS.
    std::uint32_t NEWS();
    // The one pause of every waiting loop, in both modes: returns once the
    // count differs from `seen` (at once when it already does), `seconds`
    // have passed (at once for 0 or less; +infinity: no limit) or
    // WAIT_RECHECK_SECONDS have, and stores the count in `seen`. A waiting
    // caller passes what is left of its deadline (DEADLINE::LEFT) and tests
    // what it waits for again after each return.
    void AWAIT_NEWS(std::uint32_t& seen, double seconds);
    // The longest one AWAIT_NEWS lasts: what a waiting caller costs while
    // nothing happens is one wake-up this often.
    static constexpr double WAIT_RECHECK_SECONDS = 10.0;
    // What a waiting get passes to AWAIT_NEWS with `left` seconds to its
    // deadline: `left`, or, while a receive limit is set and bytes are
    // buffered, at most until the limiter's bucket drains next (every 0.1 s;
    // nothing announces that).
    double WAIT_BOUND(double left);
    // The pause of a waiting get that found too little buffered, with
    // `seconds` left to its deadline. Unpaced, without a receive limit and
    // with the receive turn free, the caller receives from the connection
    // itself, waiting for it to be readable as AWAIT_NEWS would wait (at
    // most `seconds`, and WAIT_RECHECK_SECONDS): straight into `into` (up to
    // `len` bytes) when nothing is buffered and the connection is a stream,
    // into the receive buffer otherwise. Else, and when that moved nothing,
    // it is AWAIT_NEWS(seen, WAIT_BOUND(seconds)). Returns the bytes put into
    // `into`, which count as taken (in RECV_RATE too); 0 when none.
    std::int32_t AWAIT_BYTES(std::uint32_t& seen, double seconds, void* into = nullptr,
                             std::int32_t len = 0);
    // A waiting caller that needs `needed` bytes buffered at once (a waiting
    // peek, a string array) says so at each pass, so that the receive worker
    // takes that many even beyond the receive bound, up to
    // MOST_NEEDED_BYTES. A need within the bound (0 when the wait ends,
    // however it ends) drops the need said before, so a wait that gave up
    // does not lift the bound for good.
    void NEED_BUFFERED(std::int64_t needed);

    // ---- what ERROR_DETAIL is made from ---------------------------------

    // Why a connection closed, for ERROR_DETAIL: what happened and the
    // system's error code of the failed call (0 when there was none).
    using END_CAUSE = TESK::END_CAUSE;  // tesknet/socket/ending.h
    using ENDING = TESK::ENDING;
    // What an opening tried, for ERROR_DETAIL's text of its failure.
    struct OPENING {
        const char* action = "opening";  // "connecting to", "listening on", ...
        std::int32_t ipv4 = 0;
        std::uint16_t port = 0;
        const std::string* host = nullptr;   // the host form's text
        const ENDPOINT* endpoint = nullptr;  // the endpoint forms' endpoint
    };

    // ---- the record -----------------------------------------------------
    // Plain public fields; a field some thread reads without its lock is a
    // std::atomic of the listed width.

    std::atomic<std::int32_t> hold_state;
    std::mutex hold_mutex;
    std::condition_variable hold_ack;
    std::mutex park_mutex;
    std::condition_variable release_cond;
    std::int32_t send_capacity;
    std::uint8_t* send_data;
    std::atomic<std::int32_t> send_start;
    std::atomic<std::int32_t> send_end;
    PLATFORM::THREAD_HANDLE send_thread;
    std::mutex send_mutex;
    std::atomic<std::int32_t> send_limit;
    std::int32_t send_window_count;
    double send_window_time;
    double send_rate_time;
    std::int32_t send_rate_count;
    std::atomic<ADDRESS_RECORD*> send_to;
    // The receive buffer, changed only under recv_mutex. recv_data points
    // into inbound.block (an allocation of inbound.allocated bytes), and always
    //   0 <= recv_data - inbound.block,
    //   (recv_data - inbound.block) + recv_capacity <= inbound.allocated,
    //   0 <= recv_start <= recv_end <= recv_capacity,
    // with the unread bytes, in arrival order, at recv_data[recv_start] up
    // to recv_data[recv_end]. A block never shrinks; a growth either keeps
    // all of this or fails with nothing changed. An engine's object gives
    // its block back while nothing is unread (idle-blocks.cpp): then the
    // allocation is 0 and the indices are 0, and the block is made again,
    // of at least recv_capacity bytes, before anything is stored. Sums of an offset and a
    // capacity are taken in int64.
    std::int32_t recv_capacity;
    std::uint8_t* recv_data;
    std::atomic<std::int32_t> recv_start;
    std::atomic<std::int32_t> recv_end;
    PLATFORM::THREAD_HANDLE recv_thread;
    std::mutex recv_mutex;
    std::atomic<std::int32_t> recv_limit;
    std::int32_t recv_window_count;
    double recv_window_time;
    double recv_rate_time;
    std::int32_t recv_rate_count;
    ADDRESS_RECORD recv_from;
    ADDRESS_RECORD address;
    std::atomic<std::int32_t> handle;
    std::atomic<std::int32_t> listener;
    std::atomic<std::int32_t> stopping;
    std::atomic<std::int32_t> kind;
    // Datagram boundaries beside the buffers, in lengths: send_segments under
    // send_mutex, recv_datagrams under recv_mutex (datagram-queue.h).
    SEND_SEGMENTS send_segments;
    RECEIVED_DATAGRAMS recv_datagrams;
    ADDRESS_RECORD destination;  // SET_DESTINATION's copy, under send_mutex
    // The destination's endpoint, under send_mutex: what the send worker
    // uses while send_to points at `destination`.
    ENDPOINT destination_endpoint;
    // Kind 2: the sender of the latest datagram in either family, beside
    // recv_from, under recv_mutex.
    ENDPOINT recv_from_endpoint;
    std::atomic<std::int32_t> paced;

  private:
    // Tests read private state that no call shows through it (a struct of
    // the tests' own; the library defines none). Declared in every build, so
    // that this header means the same with the test seams and without.
    friend struct TEST_VIEW;
    // The count of closes made, as a thread saw it on entering its call (the
    // handle protocol, handle-protocol.cpp).
    using CLOSE_COUNT = SOCKET_PARTS::CLOSE_COUNT;
    friend class ENGINE_CORE;
    friend struct ENGINE_SLOT;
    // Null: workers of its own.
    explicit SOCKET(ENGINE* engine);
    static void RECEIVE_WORKER(void* object);
    static void SEND_WORKER(void* object);
    // The paced cycle: one receive and its store under the receive turn.
    // With `wait` (the worker) it waits for the turn and its receive blocks
    // until bytes come; without (an engine thread, when the connection is
    // ready) it only tries the turn and takes what is there. true when it
    // stored bytes or a datagram.
    bool RECEIVE_CYCLE(std::uint8_t* chunk, bool wait);
    // An engine thread's receive: one pass of the cycle of the object's mode
    // now that waits for nothing (paced RECEIVE_CYCLE without `wait`,
    // unpaced UNPACED_RECEIVE with a wait of 0), with the receive turn only
    // tried. false when a caller receiving for itself holds the turn: the
    // engine stands aside.
    bool RECEIVE_WITHOUT_WAITING(std::uint8_t* chunk);
    // The paced cycle's steps, which the unpaced datagram pass shares: under
    // recv_mutex, room for one more chunk (false when the indices are too
    // near the int32 limit); then, entered on `fd` of `current_kind`, one
    // receive and its store: true when it stored bytes or a datagram; when
    // a stream ended or failed, or the buffer could not grow for its bytes,
    // why in `ending`.
    bool PREPARE_RECEIVE();
    // Without `wait` the receive returns at once (WOULD_BLOCK when nothing
    // is there).
    bool RECEIVE_AND_STORE(std::int32_t fd, std::int32_t current_kind, std::uint8_t* chunk,
                           CLOSE_COUNT closes_seen, ENDING& ending, bool wait);
    // One pass of the unpaced receive cycle, by whoever drives it: the
    // receive worker or an engine thread (slot channel.recv_using) or a waiting
    // caller (channel.reader_using).
    struct RECEIVE_PASS {
        std::atomic<std::int32_t>* slot;
        // For the connection to be readable: -1 no limit; 0 only an engine
        // thread, which runs the pass when the connection is ready and waits
        // for nothing.
        std::int32_t wait_ms;
        std::uint8_t* into;  // the caller's memory, or null: the buffer
        std::int32_t len;
        std::int32_t delivered;  // out: bytes put into `into`
        bool moved;              // out: bytes delivered or stored, or the connection ended
    };
    enum class PASS_END { NOT_ENTERED, STOOD_ASIDE, DONE };
    // The unpaced cycle (unpaced-receive.cpp): wait for readable, then take
    // what is there. `turn` holds inbound.turn on entry; the worker lets it go
    // for its wait and tries it again after (STOOD_ASIDE when a caller has
    // it then); a caller and an engine thread keep it throughout. The turn
    // is let go before a close.
    PASS_END UNPACED_RECEIVE(RECEIVE_PASS& pass, std::unique_lock<std::mutex>& turn);
    void UNPACED_RECEIVE_CYCLE();
    // The pass's wait for the connection to be readable; true when it is.
    bool WAIT_FOR_CONNECTION_READABLE(std::int32_t fd, const RECEIVE_PASS& pass);
    // The worker's wait while callers receive themselves (receive-turn.cpp).
    void STAND_ASIDE();
    // The stream step of a pass: into the caller's memory (DELIVER_DIRECTLY)
    // or the buffer (TAKE_STREAM); false when the connection ended or failed,
    // with why in `ending`.
    bool TAKE_WHAT_IS_THERE(std::int32_t fd, RECEIVE_PASS& pass, ENDING& ending);
    bool DELIVER_DIRECTLY(std::int32_t fd, RECEIVE_PASS& pass, ENDING& ending);
    // Why a stream ended, from a receive's result 0 or -1.
    static ENDING STREAM_ENDING(std::int32_t received);
    // true when the unread backlog has reached its limit (BACKLOG_LIMIT);
    // WAIT_FOR_ROOM then waits at most 1 ms for a reader to make room.
    bool BACKLOG_FULL();
    std::int64_t BACKLOG();
    void WAIT_FOR_ROOM();
    // A reader's sign, after it took bytes, holding no buffer mutex: wakes a
    // receive worker waiting for room once the backlog is down to half the
    // bound.
    void ROOM_MADE();
    bool ROOM_ENOUGH();
    std::int32_t BACKLOG_LIMIT();
    // GET_RAW's work under recv_mutex.
    std::int32_t TAKE_RAW(void* destination, std::int32_t len, std::int32_t peek);
    // Receives stream bytes straight into the buffer until the system has no
    // more or the backlog is full; false when the connection ended or failed
    // or the buffer could not grow, with why in `ending`.
    bool TAKE_STREAM(std::int32_t fd, RECEIVE_PASS& pass, ENDING& ending);
    // Under recv_mutex: room for up to `wanted` bytes behind recv_end, at
    // least min(wanted, UNPACED_LEAST_ROOM_BYTES); 0 when the block could
    // not grow.
    std::int32_t UNPACED_ROOM(std::int32_t wanted);
    bool UNPACED_GROW(std::int32_t wanted);
    // Counts one piece of news and wakes the callers waiting for it.
    void ANNOUNCE_NEWS();
    // The send side's cycle, driven as the receive side's is: with `wait` the
    // worker parks while held and waits for a full connection; without,
    // an engine thread acknowledges a hold and returns, and makes one
    // attempt; false when it found the send turn taken (a worker always
    // waits for it).
    bool SEND_CYCLE(bool wait);
    // One range, under `outbound.turn`: with `wait`, as the worker sends it;
    // without, one attempt (a put's own send). false when nothing went.
    bool SEND_RANGE(bool wait);
    // Unpaced: after a cycle that moved nothing, waits for a WAKE_WORKERS
    // counted since `seen`, the stop, or 10 ms.
    void WAIT_FOR_CHANGE(std::uint32_t seen);
    // Unpaced: the send turn for a put that may send its bytes itself
    // (unpaced-send.cpp), not owned when paced, when the put is left to the
    // worker, the worker has the turn or a hold is asked for.
    std::unique_lock<std::mutex> TRY_SEND_TURN(std::int32_t len);
    // Hands `len` bytes to the connection without blocking; returns how many
    // it took (0 when closed, not a stream, full or failed).
    std::int32_t SEND_DIRECTLY(const std::uint8_t* source, std::int32_t len);
    // One datagram to the connection (kinds 1 and 2; `to` is kind 2's
    // destination), without blocking: its length, WOULD_BLOCK when it was
    // not taken or not tried (closed, another kind), or -1 when the system
    // refused it (kind 1: held in outbound.refusal_held for the worker's next send).
    std::int32_t SEND_DATAGRAM_DIRECTLY(const void* source, std::int32_t len, const ENDPOINT* to);
    // Unpaced, after a send that moved bytes: the marks TRY_SEND_TURN looks
    // at, and news for a draining CLOSE.
    void NOTE_SENT();
    std::int32_t COPY_NEXT_SEND(std::int32_t current_kind, OUTGOING& next);
    // Enters the connection `fd` again and waits, for a bounded time, until it
    // takes bytes again; false (not entered) when it is no longer the
    // connection entered with `closes_seen`.
    bool REENTER_TO_WAIT(std::int32_t fd, std::uint32_t closes_seen);
    void FAIL_CONNECTION(std::uint32_t closes_seen, std::int32_t system_code);
    bool PARK_SENDER(bool wait);

    // The stream hooks, the one place where each cycle receives and sends
    // the bytes of a stream connection (stream-io.cpp). Without TLS they are
    // the platform's receive and send. On a connection armed for TLS,
    // RECEIVE_STREAM hands the ciphertext it received to the session and
    // returns the plaintext it got back, in place, at most `room` bytes
    // (WOULD_BLOCK when no record is complete yet, 0 at the end, -1 on
    // failure), and first returns plaintext the session still holds without
    // a receive at all (TLS_HOLDS_BYTES); SEND_STREAM seals plaintext into
    // records and sends them, returning the plaintext bytes taken, and sends
    // the records the session made on its own (TLS_RECORDS_PENDING). Both
    // never block unless RECEIVE_STREAM's `wait`; callers are published in
    // their slot (handle-protocol.cpp).
    std::int32_t RECEIVE_STREAM(std::int32_t fd, std::uint8_t* into, std::int32_t room, bool wait);
    std::int32_t SEND_STREAM(std::int32_t fd, const std::uint8_t* from, std::int32_t len);
    bool TLS_HOLDS_BYTES() const;
    bool TLS_RECORDS_PENDING() const;
    // The TLS layer behind the hooks (tesknet/tls/), under tls_layer.mutex.
    std::int32_t TLS_TAKE_HELD(std::uint8_t* into, std::int32_t room);
    std::int32_t TLS_OPEN_RECORDS(std::uint8_t* bytes, std::int32_t n, std::int32_t room);
    std::int32_t TLS_SEND(std::int32_t fd, const std::uint8_t* from, std::int32_t len);
    // CLOSE's drain: queues the close notification of a protected
    // connection; true when it queued one (the drain then waits for it).
    bool TLS_SAY_GOODBYE();
    // The connection is gone (RELEASE_CONNECTION, nobody in a call on it):
    // its session is dropped. TLS_DESTROY frees the settings too.
    void TLS_FORGET();
    void TLS_DESTROY();
    // The handshake (tesknet/tls/handshake.cpp). A session is armed before
    // its connection's handle is stored, or for an upgrade while the caller
    // holds outbound.turn; the caller then holds outbound.turn until TLS_HANDSHAKE
    // has ended, so the send worker sends nothing meanwhile, and sends the
    // handshake's records itself while the receive worker feeds it what
    // arrives. false / not ERROR_NONE, with nothing armed, when no session
    // could be made.
    ERROR_CODE TLS_ARM_CLIENT(const std::string& server_name);
    std::int32_t ACCEPT_ONCE(SOCKET& listener_owner, double timeout_seconds);
    bool TLS_ARM_SERVER(SOCKET& listener_owner);
    // true when accepts on this object's listener complete a handshake.
    bool TLS_SERVES();
    // Until the handshake is done (ERROR_NONE), failed (ERROR_TLS or
    // ERROR_TLS_VERIFY) or `deadline` (NOW_SECONDS) has passed (ERROR_TLS).
    ERROR_CODE TLS_HANDSHAKE(double deadline);
    // The sender's: sends the records in TLS_STATE::wire; 1 when all went,
    // 0 when the connection takes no more now, -1 on failure.
    std::int32_t TLS_FLUSH_WIRE(std::int32_t fd);
    // Under tls_layer.mutex: the state, made at its first use (null when memory
    // ran out), and tls_layer.flags brought in line with the session.
    TLS_STATE* TLS_READY();
    void TLS_MIRROR_FLAGS();
    // Records why the last TLS opening failed for ERROR_DETAIL.
    void NOTE_TLS_FAILURE();

    // The handle protocol (handle-protocol.cpp states its rules).
    using LISTENER_USE = SOCKET_PARTS::LISTENER_USE;
    // The connection handle, published in `slot` for the duration of a
    // platform call, or -1 when there is none or it is being closed.
    // LEAVE_HANDLE ends the call, waking a close that waits for it.
    std::int32_t ENTER_HANDLE(std::atomic<std::int32_t>& slot, CLOSE_COUNT& closes_seen);
    void LEAVE_HANDLE(std::atomic<std::int32_t>& slot);
    // Wakes any worker in a call on the connection `fd`, waits until none is,
    // stores -1 in `handle`, then closes it. `resetting`: its close resets
    // the connection (RESET_ON_CLOSE was called).
    std::int32_t RELEASE_CONNECTION(std::int32_t fd, bool resetting);
    // Takes and drops what a stream received and nobody read, before its
    // descriptor is closed (handle-protocol.cpp says why).
    void DROP_UNREAD(std::int32_t fd);
    static constexpr std::int32_t DROP_UNREAD_BYTES = 1024 * 1024;
    // The listener, counted in use until LEAVE_LISTENER, or -1.
    std::int32_t ENTER_LISTENER(LISTENER_USE& use);
    void LEAVE_LISTENER(LISTENER_USE& use);
    // Takes the listener, wakes and waits out its users, then closes it.
    std::int32_t RELEASE_LISTENER();
    // CLOSE, optionally without the drain wait. A worker passes the close
    // count it saw on entering its call, so that it drains and closes only
    // the connection it saw fail, never one opened since; null closes
    // whatever is open. `ending` (CLOSE's own: END_CAUSE::CALL) is recorded
    // for ERROR_DETAIL when this call is the one that closes; `reset` closes
    // a stream with a reset (CLOSE_NOW); `listener_too` false leaves the
    // listener open (a dropped handshake).
    std::int32_t CLOSE_CONNECTION(bool drain, const CLOSE_COUNT* closes_seen, ENDING ending,
                                  bool reset = false, bool listener_too = true);
    // Closes the connection `fd` opened before `closes_seen` was read, without
    // a drain and leaving the listener open (a failed TLS handshake), and
    // returns once its handle is gone.
    void DROP_CONNECTION(CLOSE_COUNT closes_seen, std::int32_t fd);
    // A stream connection ended or failed under the receive cycle: with
    // `wait` (a worker, a waiting caller) it drains and closes now; without
    // (an engine thread), the engine drains and closes it at its ticks, so
    // that its other objects never wait.
    void CONNECTION_ENDED(CLOSE_COUNT closes_seen, ENDING ending, bool wait);
    // true when `closes_seen` is given and a close was counted since.
    bool CLOSED_SINCE(const CLOSE_COUNT* closes_seen);
    void WAIT_FOR_DRAIN(const CLOSE_COUNT* closes_seen);
    bool SEND_PENDING();
    // Nobody may send what is pending now (a drain stops waiting for it).
    bool NOBODY_SENDS();
    // After an opening: on success, `fresh` into `field` (STORE_FRESH),
    // unless the field was taken meanwhile (then `refused`). Records
    // the outcome for ERROR_DETAIL; called right after the attempt, so that
    // the system's error code of a failure is still the thread's last.
    ERROR_CODE STORE_OPENED(ERROR_CODE result, std::int32_t fresh, std::atomic<std::int32_t>& field,
                            ERROR_CODE refused, std::int32_t opened_kind, const OPENING& tried);
    // An opening is refused, before it makes anything, while `field` holds a
    // handle or while the object's engine is being destroyed or gone
    // (ENGINE_GONE): nobody would move its bytes, and a peer would see a
    // connection only to see it closed.
    bool OPENING_REFUSED(const std::atomic<std::int32_t>& field) const;
    bool ENGINE_GONE() const;
    // An opening refused: records why, returns `code`.
    ERROR_CODE REFUSE_OPEN(ERROR_CODE code);
    // The detail's parts, under the detail's mutex (innermost: nothing is taken
    // under it). A failed opening stores its text and clears the ending; a
    // close stores its ending and clears the text.
    void NOTE_DETAIL(const std::string* failure, ENDING ending);
    // `fresh` into `field` unless it holds a handle (false, nothing touched).
    // For `handle`, with `opened_kind`, the segments cleared for a stream and
    // in one step under send_mutex; a listener
    // touches neither the kind nor the segments.
    bool STORE_FRESH(std::atomic<std::int32_t>& field, std::int32_t fresh,
                     std::int32_t opened_kind);
    // After a connection was stored: wakes the workers, or the engine
    // unless its readiness set took the descriptor at the store and nothing
    // waits to be sent (the engine then hears of the connection when it is
    // ready).
    void TELL_OPENED();
    // The receive worker's receive in kinds 1 and 2: one whole datagram into
    // inbound.datagram_chunk (allocated at the first use), pointed to by `bytes`.
    std::int32_t RECEIVE_ONE_DATAGRAM(std::int32_t fd, ENDPOINT& sender, const std::uint8_t*& bytes,
                                      bool wait);

    // The memory behind recv_capacity and send_capacity: the fields keep their
    // exact values, the allocations grow geometrically. recv_data points into
    // inbound.block, so that moving the unread bytes to the front is usually a
    // pointer shift rather than a copy of the whole backlog. All three run
    // under the direction's mutex.
    bool RESERVE_RECEIVE(std::int32_t capacity);
    bool RESERVE_SEND(std::int32_t capacity);
    // Room for `len` more bytes behind send_end, reusing the space of what was
    // sent: false (nothing changed) when it cannot be had.
    bool MAKE_SEND_ROOM(std::int32_t len);
    void COMPACT_RECEIVE();

    // The put family's internals, all run with outbound.put_mutex held (see there).
    // APPEND_RAW appends under the send limit and wakes an idle sender;
    // APPEND_SEND is its work under send_mutex, `was_empty` telling whether
    // nothing was pending before. Given `sent_now` (the caller holds the send
    // turn), APPEND_SEND first sends what it can itself when nothing is
    // queued and stores there how many bytes went.
    std::int32_t APPEND_RAW(const void* source, std::int32_t len, std::int32_t unit);
    std::int32_t APPEND_SEND(const void* source, std::int32_t len, std::int32_t unit,
                             bool& was_empty, std::int32_t* sent_now);
    std::int32_t PUT_ALL(const void* source, std::int64_t len, std::int32_t unit,
                         std::int32_t timeout);
    std::int32_t PUT_LINE_HELD(const std::string& text);
    // The span puts: a count beyond int32 is refused.
    template <typename ELEMENT>
    std::int32_t PUT_SPAN(const ELEMENT* data, std::size_t size, std::int32_t timeout) {
        if (size > static_cast<std::size_t>(INT32_MAX)) return 0;
        return PUT(data, static_cast<std::int32_t>(size), timeout);
    }
    // Takes outbound.put_mutex itself.
    std::int32_t PUT_ELEMENTS(const void* data, std::int32_t elems, std::int32_t width,
                              std::int32_t timeout);
    // The waits of idle workers (idle-wait.cpp).
    // Both return true when they had to wait.
    bool WAIT_FOR_CONNECTION();
    bool WAIT_FOR_SEND_WORK();
    // The workers' wait until `ready` or `bound` (these two: the idle
    // recheck; WAIT_FOR_CHANGE: 10 ms); true when it had to wait.
    template <typename READY>
    bool IDLE_WAIT(const READY& ready, std::chrono::milliseconds bound);
    std::int32_t PEEK_AT(std::int64_t offset, void* destination, std::int32_t len);
    // The timed line reads' look-ahead (get-line-timed.cpp): a LINE_ outcome,
    // with the text before the delimiter in `text`; `limit` above 0 bounds
    // it. With `discard`, drops bytes up to and including the delimiter
    // instead (LINE_TAKEN once it did).
    std::int32_t SCAN_FOR(const std::string& delimiter, std::string& text, const DEADLINE& deadline,
                          std::int64_t limit, bool discard);
    std::int32_t GET_STRINGS_PEEKING(std::string* strings, std::int32_t count,
                                     std::int32_t timeout);
    // Notes PEER() and LOCAL(), under channel.ends_mutex (innermost); done
    // by STORE_FRESH with the store.
    void NOTE_ENDS(const ENDPOINT& peer, const ENDPOINT& local);
    // OPEN_CLIENT by host up to the handle to store: the race over every
    // address and ADDRESS(); `fresh` holds the connection.
    ERROR_CODE CONNECT_BY_NAME(std::int32_t& fresh, const std::string& host, std::uint16_t port,
                               double timeout_seconds);
    // Under send_mutex: where a datagram put or sent now goes (send_to's
    // record, or the endpoint SET_DESTINATION stored); false when send_to
    // is null.
    bool CURRENT_DESTINATION(ENDPOINT& to);
    // tls_layer.flags's bits. The connection's bytes go through a session (set before the handle is
    // stored or, for an upgrade, while nobody sends); the session holds
    // plaintext or an end not yet returned; it holds records not yet sent;
    // the handshake is done.
    static constexpr std::uint32_t TLS_ARMED = 1;
    static constexpr std::uint32_t TLS_HELD_BYTES = 2;
    static constexpr std::uint32_t TLS_RECORDS = 4;
    static constexpr std::uint32_t TLS_PROTECTED = 8;
    // A put's check against the send bound, with outbound.put_mutex held (only puts
    // add to the queue).
    bool FITS_SEND_BOUND(std::int64_t len);
    // Empties the send queue (CLOSE_NOW, DISCARD).
    void DROP_QUEUED_SENDS();
    // Paced, at the receive bound: the unpaced cycle's own look at the
    // connection while full (AT_THE_BOUND); with `wait` it then waits for
    // room.
    void AT_THE_BOUND(bool wait);
    // An engine object's blocks while idle (idle-blocks.cpp). NO_BLOCK, with
    // an allocation of 0, stands for a block given back; FREE_BLOCK and
    // GROWABLE (what realloc is handed) know it.
    static std::uint8_t* NO_BLOCK();
    static void FREE_BLOCK(std::uint8_t* block);
    static std::uint8_t* GROWABLE(std::uint8_t* block);
    // A block was made or grown: an engine looks at the object's memory at
    // its next ticks. Under any of the object's locks.
    void BLOCK_MADE();
    // Under recv_mutex, by the holder of the receive turn: a block of
    // recv_capacity bytes when the receive block was given back; false when
    // it cannot be had.
    bool MAKE_RECEIVE_BLOCK();
    enum class GIVE_BACK { NONE_HELD, TURN_TAKEN, IN_USE };
    // The engine's, while the object is quiet: gives back each side's blocks
    // whose side holds no byte. TURN_TAKEN when a turn was taken (nothing
    // done), IN_USE when bytes are unread (the reader that takes the last
    // of them notifies the engine) or pending (the engine sends them).
    GIVE_BACK GIVE_BACK_BLOCKS();
    // A reader's, in ROOM_MADE on an engine object: the engine asked to hear
    // when nothing is unread.
    void READ_TO_THE_END();

    // ---- the parts (tesknet/socket/parts.h gives each one's rules) ----
    SOCKET_PARTS::CONNECTION channel{CLOSE_LINGER_SECONDS};
    SOCKET_PARTS::RECEIVE_SIDE inbound{DEFAULT_LINE_LIMIT};
    SOCKET_PARTS::SEND_SIDE outbound;
    SOCKET_PARTS::WAKE_UPS wake_ups;
    SOCKET_PARTS::TLS_LAYER tls_layer;
    SOCKET_PARTS::ENGINE_PLACE engine_place;
};

}  // namespace TESK
