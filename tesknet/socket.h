// tesknet's connection object. A SOCKET owns a send buffer, a receive buffer
// and two worker threads: puts append to the send buffer and return, gets copy
// out of the receive buffer, and the workers move bytes between the buffers
// and the network in the background. Each worker cycle begins with a 1 ms
// sleep, timed from when the previous one was due to end, so cycles come
// once per millisecond while there is work; the receive worker takes at most
// 8192 bytes a cycle, which bounds one connection's receive rate near 8 MB/s.
// A worker with no work (no connection, or nothing to send) waits without
// cost until some arrives. A waiting caller polls once per millisecond.
// That is the paced design, every object's default. An unpaced object
// (SET_PACED(0)) drops the tick: its workers wait for the connection to be
// readable or writable and move as much as it takes, and its waiting callers
// wait for news (bytes stored, a close, send progress) instead of polling.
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
    // when a worker cannot be started, leaving nothing behind.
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
    // once it is parked. The worker's send never blocks and its wait for a
    // full connection to take bytes lasts at most 10 ms, so this returns
    // within about 11 ms, also when the peer has stopped reading. A hold
    // request while a hold is already in place returns at once. While parked nothing
    // is sent and puts go on queuing. false (0) releases it. Any other value
    // changes nothing.
    void SET_HOLD(std::int32_t hold);
    // Received bytes waiting to be read. Takes no lock; whatever the workers
    // do meanwhile the count was true at some instant, or, while the reader's
    // own bytes are being moved, too small, never too large.
    std::int32_t AVAILABLE();
    // Waits for the send worker to drain the send buffer, then closes the
    // connection and the listening handle. The wait ends early, leaving the
    // unsent bytes queued (buffers survive CLOSE), when no connection is open,
    // when the send worker is held, or when the connection has taken no byte
    // for CLOSE_LINGER_SECONDS on the real clock (a peer that stopped
    // reading; a slow one that still reads keeps the drain going). Workers
    // blocked on the connection are woken; the descriptor is given back only
    // once no worker is inside a call on it, and the object reads as closed
    // only once every byte received on the connection is buffered. Accepts
    // waiting on the listener end. Returns 0, or -1 when a platform close
    // failed (the listener then stays open for a later CLOSE).
    std::int32_t CLOSE();
    // true when neither a connection nor a listening handle is open.
    std::int32_t IS_CLOSED();
    // true (-1, the default): the paced design, one tick-timed cycle per
    // millisecond and 8192 received bytes a cycle. false (0): unpaced, the
    // same object at the speed of the network. The receive worker waits for
    // the connection to be readable and takes what is there into the receive
    // buffer (stream connections: until the system has no more, in steps of
    // RECEIVE_STEP_BYTES; datagrams: one a wake-up), stopping while
    // RECEIVE_BACKLOG_BYTES are unread, so a reader that stops reading makes
    // the peer wait instead of growing this process's memory; the send worker
    // sends as soon as bytes are pending and again whenever the connection
    // takes bytes, and the first put of a new queue that answers received
    // bytes or follows a quiet millisecond hands them to the connection
    // itself, without blocking (what it does not take goes to the worker);
    // waiting gets, CLOSE's drain and the timed accepts wake when
    // what they wait for happens, each wait lasting at most 1 ms, so every
    // time-out keeps its meaning. Limits, rates, hold, linger and every result
    // are those of the paced object. Any other value changes nothing. May be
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
    // Accepts a connection on this object's listener. The time-out: 0 or
    // +infinity waits without limit, a negative one, -infinity or NaN polls
    // once, a positive one polls every millisecond until that many seconds
    // have passed. true when accepted; the peer's endpoint is then in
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
    // Unpaced: most bytes one receive into the buffer asks for, and the
    // unread backlog (8 MiB, fixed) above which the receive worker takes no
    // more until the reader makes room. While the reader is stalled the
    // receive allocation stays below three times this bound (the buffer's own
    // growth rule) and the worker looks again once a millisecond.
    static constexpr std::int32_t RECEIVE_STEP_BYTES = 256 * 1024;
    static constexpr std::int32_t RECEIVE_BACKLOG_BYTES = 8 * 1024 * 1024;

    // ---- waiting for news (for the waiting transfers) -------------------
    // The count of news so far: bytes stored by the receive worker, a closed
    // connection, bytes the send worker handed on. A waiting caller takes it
    // before testing what it waits for, and passes it to AWAIT_NEWS.
    std::uint32_t NEWS();
    // The one pause of every waiting loop. Paced: sleeps one millisecond.
    // Unpaced: returns once the count differs from `seen` (at once when it
    // already does) or 1 ms has passed, and stores the count in `seen`.
    void AWAIT_NEWS(std::uint32_t& seen);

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
    std::atomic<std::int32_t> paced;

  private:
    static void RECEIVE_WORKER(void* object);
    static void SEND_WORKER(void* object);
    void RECEIVE_CYCLE(std::uint8_t* chunk);
    // Unpaced cycles (unpaced-receive.cpp): wait for readable, then take
    // what is there.
    void UNPACED_RECEIVE_CYCLE(std::uint8_t* chunk);
    // false when RECEIVE_BACKLOG_BYTES are unread (then waits 1 ms).
    bool ROOM_FOR_BACKLOG();
    // Receives stream bytes straight into the buffer until the system has no
    // more or the backlog is full; false when the connection ended or failed
    // or the buffer could not grow.
    bool TAKE_STREAM(std::int32_t fd);
    // Counts one piece of news and wakes the callers waiting for it.
    void ANNOUNCE_NEWS();
    bool SEND_CYCLE();
    // One send of what is pending, under `send_turn`; SEND_CYCLE's result.
    bool SEND_ONCE();
    // Unpaced: the putting caller sends what is pending itself when the send
    // turn is free and no hold is asked for (unpaced-send.cpp); true when
    // nothing is left pending for the worker.
    bool SEND_NOW();
    std::int32_t COPY_NEXT_SEND(std::int32_t current_kind);
    // Waits, for a bounded time, until the connection takes bytes again.
    void AWAIT_WRITABLE();
    void PARK_SENDER();

    // The handle protocol (handle-protocol.cpp states its rules). The count
    // of closes made, as a worker saw it on entering its call.
    using CLOSE_COUNT = std::uint32_t;
    // A caller accepting on a listener, linked into `listener_users` while it
    // uses the number `fd`. Lives on the caller's stack.
    struct LISTENER_USE {
        std::int32_t fd = -1;
        LISTENER_USE* next = nullptr;
    };
    // The connection handle, published in `slot` for the duration of a
    // platform call, or -1 when there is none or it is being closed.
    // LEAVE_HANDLE ends the call.
    std::int32_t ENTER_HANDLE(std::atomic<std::int32_t>& slot, CLOSE_COUNT& closes_seen);
    static void LEAVE_HANDLE(std::atomic<std::int32_t>& slot);
    // Wakes any worker in a call on the connection `fd`, waits until none is,
    // stores -1 in `handle`, then closes it.
    std::int32_t RELEASE_CONNECTION(std::int32_t fd);
    // The listener, counted in use until LEAVE_LISTENER, or -1.
    std::int32_t ENTER_LISTENER(LISTENER_USE& use);
    void LEAVE_LISTENER(LISTENER_USE& use);
    bool LISTENER_IN_USE(std::int32_t fd) const;
    // Takes the listener, wakes and waits out its users, then closes it.
    std::int32_t RELEASE_LISTENER();
    // CLOSE, optionally without the drain wait. A worker passes the close
    // count it saw on entering its call, so that it drains and closes only
    // the connection it saw fail, never one opened since; null closes
    // whatever is open.
    std::int32_t CLOSE_CONNECTION(bool drain, const CLOSE_COUNT* closes_seen);
    // true when `closes_seen` is given and a close was counted since.
    bool CLOSED_SINCE(const CLOSE_COUNT* closes_seen);
    void WAIT_FOR_DRAIN(const CLOSE_COUNT* closes_seen);
    bool SEND_PENDING();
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
    // Room for `len` more bytes behind send_end, reusing the space of what was
    // sent: false (nothing changed) when it cannot be had.
    bool MAKE_SEND_ROOM(std::int32_t len);
    void COMPACT_RECEIVE();

    std::int32_t PUT_ALL(const void* source, std::int64_t len, std::int32_t timeout);
    // PUT_RAW's work under send_mutex; `was_empty` tells whether nothing was
    // pending before.
    std::int32_t APPEND_SEND(const void* source, std::int32_t len, bool& was_empty);
    // The waits of idle workers (idle-wait.cpp).
    void WAIT_FOR_CONNECTION();
    void WAIT_FOR_SEND_WORK();
    std::int32_t PEEK_AT(std::int64_t offset, void* destination, std::int32_t len);
    std::int32_t GET_STRINGS_PEEKING(std::string* strings, std::int32_t count,
                                     std::int32_t timeout);

    std::uint8_t* recv_block;     // the allocation recv_data points into
    std::int64_t recv_allocated;  // its size
    std::int32_t send_allocated;
    std::uint8_t* send_copy;  // the send worker's own copy of a pending range
    std::int32_t send_copy_allocated;
    // Unpaced streams: the copy's bytes not yet sent, from send_copy_at on;
    // they are the first pending bytes. Under `send_turn`.
    std::int32_t send_copy_at;
    std::int32_t send_copy_left;
    std::atomic<std::int32_t> recv_using;      // fd the receive worker is in a call on
    std::atomic<std::int32_t> send_using;      // fd the send worker is in a call on
    std::atomic<std::uint32_t> send_progress;  // counts sends that moved bytes
    std::atomic<CLOSE_COUNT> closes_made;      // counts connection closes begun
    std::atomic<std::int32_t> closing;         // the connection handle being closed, or -1
    std::mutex close_mutex;                    // one close at a time
    std::mutex send_turn;                      // held by whoever sends (worker or put)
    std::mutex listener_mutex;                 // guards listener_users
    std::mutex wake_mutex;                     // what idle workers wait under
    std::condition_variable work_arrived;
    std::condition_variable listener_left;
    std::atomic<std::uint32_t> news;         // counts news (see NEWS)
    std::atomic<std::int32_t> news_waiters;  // callers inside AWAIT_NEWS
    // Unpaced: stores of received bytes, and that count and the real time
    // at the last send that moved bytes (for SEND_NOW).
    std::atomic<std::uint32_t> receives_stored;
    std::atomic<std::uint32_t> sent_receive_mark;
    std::atomic<double> last_sent_at;
    std::mutex news_mutex;  // what AWAIT_NEWS waits under
    std::condition_variable news_arrived;
    LISTENER_USE* listener_users;
    std::atomic<bool> sender_parked;
    // Bytes counted in the current rate window, whatever the limit.
    std::int64_t send_window_bytes;
    std::int64_t recv_window_bytes;
};

}  // namespace TESK
