// tesknet's connection object. A SOCKET owns a send buffer, a receive buffer
// and two worker threads: puts append to the send buffer and return, gets copy
// out of the receive buffer, and the workers move bytes between the buffers
// and the network in the background. Each worker cycle begins with a 1 ms
// sleep, timed from when the previous one was due to end, so cycles come
// once per millisecond; the receive worker takes at most 8192 bytes a cycle,
// which bounds one connection's receive rate near 8 MB/s. A waiting caller
// polls once per millisecond.
//
// Conventions: true is -1, false is 0. Failures are returned, never thrown,
// except by the constructor (see there). Time-outs of the typed and
// string-array transfers are milliseconds: -1 one attempt, 0 no limit, above
// 0 that many milliseconds. Every conversion of a floating-point value to an
// integer rounds to the nearest integer, halves to the even neighbour.
// The receive side has one reader at a time; the object is opened by one
// thread at a time; SET_HOLD is called by one thread at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "tesknet/net.h"
#include "tesknet/platform/platform.h"

namespace TESK {

// Lock guard on one mutex: locks in its constructor, unlocks in its destructor.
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
    // Releases a held sender, closes (CLOSE, with its bounded drain), stops
    // and joins both workers. Returns within about CLOSE_LINGER_SECONDS even
    // when the peer never sends or has stopped reading.
    ~SOCKET();
    SOCKET(const SOCKET&) = delete;
    SOCKET& operator=(const SOCKET&) = delete;
    SOCKET(SOCKET&&) = delete;
    SOCKET& operator=(SOCKET&&) = delete;

    // ---- socket object --------------------------------------------------

    // true (-1) parks the send worker at the top of its next cycle and returns
    // once it is parked (after the rest of a send in progress); a hold request
    // while a hold is already in place returns at once. While parked nothing
    // is sent and puts go on queuing. false (0) releases it. Any other value
    // changes nothing.
    void SET_HOLD(std::int32_t hold);
    // Received bytes waiting to be read. Takes no lock.
    std::int32_t AVAILABLE();
    // Waits for the send worker to drain the send buffer, then closes the
    // connection and the listening handle. The wait ends early, leaving the
    // unsent bytes queued (buffers survive CLOSE), when no connection is open,
    // when the send worker is held, or when the send worker has made no
    // progress for CLOSE_LINGER_SECONDS (a peer that stopped reading). Workers
    // blocked on the connection are woken; the descriptor is given back only
    // once no worker is inside a call on it. Returns 0, or -1 when a platform
    // close failed (the listener then stays open for a later CLOSE).
    std::int32_t CLOSE();
    // true when neither a connection nor a listening handle is open.
    std::int32_t IS_CLOSED();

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
    // endpoint bound, or the peer of the last accepted connection.
    ADDRESS_RECORD& ADDRESS();

    // ---- opening connections --------------------------------------------
    // Each blocks the caller while the platform connects, resolves or waits.
    // An opening that would store over a handle that is still open refuses
    // instead, touching nothing: OPEN_CLIENT returns ERROR_CONNECT and
    // OPEN_SERVER ERROR_LISTEN without making a socket, and the accepts return
    // false. CLOSE first to open again.

    // Connects to ipv4_address (network byte order) : port (host order).
    ERROR_CODE OPEN_CLIENT(std::int32_t ipv4_address, std::uint16_t port);
    // Resolves `host` as RESOLVE does, then connects.
    ERROR_CODE OPEN_CLIENT(const std::string& host, std::uint16_t port);
    // Listens on any local address and `port` with `backlog`.
    ERROR_CODE OPEN_SERVER(std::uint16_t port, std::int32_t backlog);
    // Accepts a connection on this object's listener (0 s: no limit, negative:
    // one poll). true when accepted; the peer's endpoint is then in ADDRESS().
    std::int32_t ACCEPT(double timeout_seconds);
    // Accepts on `listener_owner`'s listener into this object.
    std::int32_t ACCEPT_FROM(SOCKET& listener_owner, double timeout_seconds);

    // ---- put family -----------------------------------------------------

    // Appends up to `len` bytes to the send buffer under the send limit and
    // returns how many were queued: 0, `len`, or fewer when the limit clips
    // the call. Queues on a closed object too (they go out after the next
    // opening). Returns 0 when `len` is not positive or when the buffer cannot
    // grow (out of memory, or beyond 2 GiB queued).
    std::int32_t PUT_RAW(const void* source, std::int32_t len);
    // Queues `elems` elements as they lie in memory. false on a closed object
    // (nothing queued), when `elems` is negative or its byte count exceeds
    // int32, or when the send limit did not let every byte go within
    // `timeout` (the bytes that went stay queued). Without a limit every byte
    // is queued at once.
    std::int32_t PUT(const std::uint8_t* data, const std::int32_t& elems, std::int32_t timeout);
    std::int32_t PUT(const std::uint16_t* data, const std::int32_t& elems, std::int32_t timeout);
    std::int32_t PUT(const std::int32_t* data, const std::int32_t& elems, std::int32_t timeout);
    std::int32_t PUT(const std::int64_t* data, const std::int32_t& elems, std::int32_t timeout);
    // Queues each string as a 32-bit little-endian length and its bytes. The
    // time-out applies to each string. false on a closed object or when a
    // piece did not go in time; strings queued before stay queued.
    std::int32_t PUT(const std::string* strings, const std::int32_t& elems, std::int32_t timeout);
    // Queues the text and CR LF, waiting under a send limit until every byte
    // is queued. Queues on a closed object too. Always true.
    std::int32_t PUT_LINE(const std::string& text);
    // Queues the text's bytes, waiting under a send limit until every byte is
    // queued. Queues nothing on a closed object. Always true.
    std::int32_t PUT_TEXT(const std::string& text);

    // ---- get family -----------------------------------------------------

    // Copies `len` bytes (or fewer when the receive limit clips the call) out
    // of the receive buffer, or nothing when fewer are buffered; removes them
    // unless `peek` is nonzero. Returns the count copied.
    std::int32_t GET_RAW(void* destination, std::int32_t len, std::int32_t peek);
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
    // copies and so always makes progress. Linear in the result's size.
    std::string GET_UNTIL(const std::string& delimiter);
    // One line without its CR LF. A last line that the peer ended without CR
    // LF is returned whole.
    std::string GET_LINE();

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

    // CLOSE gives up draining once the send worker has made no progress for
    // this long.
    static constexpr double CLOSE_LINGER_SECONDS = 2.0;
    // Stack requested for each worker; START_THREAD rounds it up.
    static constexpr std::size_t WORKER_STACK_BYTES = 10140;
    // Bytes the receive worker asks for per cycle (its chunk, on its stack).
    static constexpr std::int32_t RECEIVE_CHUNK_BYTES = 8192;
    // Most bytes the send worker hands to one stream send, so that its copy
    // never costs more than the send and CLOSE can see progress.
    static constexpr std::int32_t SEND_SLICE_BYTES = 256 * 1024;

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
    // into recv_block (an allocation of recv_allocated bytes), and always
    //   0 <= recv_data - recv_block,
    //   (recv_data - recv_block) + recv_capacity <= recv_allocated,
    //   0 <= recv_start <= recv_end <= recv_capacity,
    // with the unread bytes, in arrival order, at recv_data[recv_start] up
    // to recv_data[recv_end]. A block never shrinks; a growth either keeps
    // all of this or fails with nothing changed. Sums of an offset and a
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

  private:
    static void RECEIVE_WORKER(void* object);
    static void SEND_WORKER(void* object);
    void RECEIVE_CYCLE(std::uint8_t* chunk);
    void SEND_CYCLE();
    void PARK_SENDER();

    // The connection handle, published in `slot` for the duration of a
    // platform call, or -1 when there is none; `closes_seen` notes how many
    // closes had happened. LEAVE_HANDLE ends the call.
    std::int32_t ENTER_HANDLE(std::atomic<std::int32_t>& slot, std::uint32_t& closes_seen);
    static void LEAVE_HANDLE(std::atomic<std::int32_t>& slot);
    // Wakes any worker in a call on `fd`, waits until none is, then closes it.
    std::int32_t RELEASE_HANDLE(std::int32_t fd);
    // CLOSE, optionally without the drain wait. A worker passes the close
    // count it saw on entering its call, so that it closes only the
    // connection it saw fail, never one opened since; -1 closes whatever is
    // open.
    std::int32_t CLOSE_CONNECTION(bool drain, std::int64_t closes_seen);
    void WAIT_FOR_DRAIN();
    // After a successful opening: kind 0, then `fresh` into `field` in one
    // step unless the field was taken meanwhile (then `refused`).
    ERROR_CODE STORE_OPENED(ERROR_CODE result, std::int32_t fresh, std::atomic<std::int32_t>& field,
                            ERROR_CODE refused);

    // The memory behind recv_capacity and send_capacity: the fields keep their
    // exact values, the allocations grow geometrically. recv_data points into
    // recv_block, so that moving the unread bytes to the front is usually a
    // pointer shift rather than a copy of the whole backlog. All three run
    // under the direction's mutex.
    bool RESERVE_RECEIVE(std::int32_t capacity);
    bool RESERVE_SEND(std::int32_t capacity);
    void COMPACT_RECEIVE();

    std::int32_t PUT_ALL(const void* source, std::int64_t len, std::int32_t timeout);
    std::int32_t PEEK_AT(std::int64_t offset, void* destination, std::int32_t len);
    std::int32_t GET_STRINGS_PEEKING(std::string* strings, std::int32_t count,
                                     std::int32_t timeout);

    std::uint8_t* recv_block;     // the allocation recv_data points into (see recv_capacity)
    std::int64_t recv_allocated;  // its size
    std::int32_t send_allocated;
    std::uint8_t* send_copy;  // the send worker's own copy of a pending range
    std::int32_t send_copy_allocated;
    std::atomic<std::int32_t> recv_using;      // fd the receive worker is in a call on
    std::atomic<std::int32_t> send_using;      // fd the send worker is in a call on
    std::atomic<std::uint32_t> send_progress;  // counts sends that moved bytes
    std::atomic<std::uint32_t> closes_made;    // counts connection handles closed
    // Under park_mutex: the hold requests made, and the last one the send
    // worker acknowledged from inside its park.
    std::uint32_t park_generation;
    std::uint32_t parked_generation;
    // Bytes counted in the current rate window, whatever the limit.
    std::int64_t send_window_bytes;
    std::int64_t recv_window_bytes;
};

}  // namespace TESK
