// The parts of a SOCKET's private state beside its public record: the
// connection and its handle protocol, the receive side, the send side, the
// wake-ups, the TLS layer and the engine's place. Each part lists its fields
// with the rules they follow; the rules several parts share (the lock order,
// the hand-shakes between atomics) are written once at the top of
// tesknet/socket/handle-protocol.cpp. The record's own fields (the buffers'
// indices, recv_mutex, send_mutex, hold_mutex, park_mutex, `handle`,
// `listener`, `kind`, ...) stay in SOCKET.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "tesknet/endpoint.h"
#include "tesknet/socket/ending.h"

namespace TESK {

class ENGINE_CORE;
struct ENGINE_SLOT;
struct TLS_STATE;  // tesknet/tls/state.h

namespace SOCKET_PARTS {

// A part an idle object does without, made at its first use: by whichever
// thread needs it first, published by a compare-exchange (a thread that
// loses the race frees its own and takes the winner's), never changed or
// freed after that until the object is destroyed. GET is null until then.
template <typename PART>
class MADE_ON_FIRST_USE {
  public:
    MADE_ON_FIRST_USE() = default;
    ~MADE_ON_FIRST_USE() { delete part_.load(); }
    MADE_ON_FIRST_USE(const MADE_ON_FIRST_USE&) = delete;
    MADE_ON_FIRST_USE& operator=(const MADE_ON_FIRST_USE&) = delete;

    PART* GET() const { return part_.load(); }
    // The part, made now when nobody made it yet; null only when memory ran
    // out.
    PART* MAKE() {
        PART* part = part_.load();
        if (part != nullptr) return part;
        PART* made = new (std::nothrow) PART();
        if (made == nullptr) return nullptr;
        if (part_.compare_exchange_strong(part, made)) return made;
        delete made;
        return part;
    }

  private:
    std::atomic<PART*> part_{nullptr};
};

// Where a thread sleeps until another tells it that what it waits for may
// have happened: the waiter tests its condition under `mutex`, the teller
// notifies `arrived` under it.
struct WAIT_POINT {
    std::mutex mutex;
    std::condition_variable arrived;
};

// The count of closes made, as a thread saw it on entering its call.
using CLOSE_COUNT = std::uint32_t;

// A caller accepting on a listener, linked into LISTENER_USERS while it uses
// the number `fd`. Lives on the caller's stack.
struct LISTENER_USE {
    std::int32_t fd = -1;
    LISTENER_USE* next = nullptr;
};

// The callers accepting on an object's listener, under `mutex`; a closing
// listener waits on `left` until none uses its number.
struct LISTENER_USERS {
    std::mutex mutex;
    std::condition_variable left;
    LISTENER_USE* first = nullptr;
    // Under `mutex`.
    bool USES(std::int32_t fd) const {
        for (const LISTENER_USE* use = first; use != nullptr; use = use->next) {
            if (use->fd == fd) return true;
        }
        return false;
    }
};

// ERROR_DETAIL's parts, under `mutex` (innermost). A failed opening stores
// its text and clears the ending; a close stores its ending and clears the
// text.
struct FAILURE_DETAIL {
    std::mutex mutex;
    std::string opening_failure;
    ENDING last_ending{END_CAUSE::NONE, 0};
};

// The connection: who is in a call on the handle, its closes, the callers of
// the listener, its ends and why it last failed or closed (the handle
// protocol, handle-protocol.cpp rules 1 to 6).
struct CONNECTION {
    explicit CONNECTION(double linger_seconds) : linger(linger_seconds) {}

    // The slots: the number each thread is in a platform call on, or -1.
    // Each is stored only by its own thread, published before it re-reads
    // `handle` and `closing` (rule 1); a close reads all three.
    std::atomic<std::int32_t> recv_using{-1};    // the receive worker, or an engine thread
    std::atomic<std::int32_t> send_using{-1};    // the send worker, a put, or an engine thread
    std::atomic<std::int32_t> reader_using{-1};  // a caller holding the receive turn
    // Both changed only by CLOSE_CONNECTION under close_mutex (one close at
    // a time), which also holds both buffer mutexes for the step.
    std::atomic<CLOSE_COUNT> closes_made{0};  // counts connection closes begun
    std::atomic<std::int32_t> closing{-1};    // the connection handle being closed, or -1
    std::mutex close_mutex;
    // A close waiting for the slots to clear makes leave_wait, then counts
    // itself in leave_waiters and tests the slots under its mutex
    // (innermost); LEAVE_HANDLE, having seen a close counted, finds it made
    // and notifies under it. Objects no close ever waited on hold none.
    std::atomic<std::int32_t> leave_waiters{0};
    MADE_ON_FIRST_USE<WAIT_POINT> leave_wait;
    // Made by the first caller that accepts on the object's listener, before
    // it reads `listener` (rule 6); a closing listener takes the number from
    // `listener` first and then looks for users only when it was made.
    // Objects never accepted on hold none.
    MADE_ON_FIRST_USE<LISTENER_USERS> listener_users;
    // PEER() and LOCAL(), under ends_mutex (innermost); noted from a fresh
    // handle by STORE_FRESH, together with its store, so only an opening
    // that stores notes them.
    std::mutex ends_mutex;
    ENDPOINT peer_end;
    ENDPOINT local_end;
    // Why the last opening failed or the connection closed (ERROR_DETAIL),
    // made by the first NOTE_DETAIL with something to say; none made reads
    // as nothing to say.
    MADE_ON_FIRST_USE<FAILURE_DETAIL> detail;
    // Settings, any thread at any time.
    std::atomic<double> connect_timeout{0.0};
    std::atomic<double> linger;
};

// The receive side: beside the record's buffer (recv_data, recv_start,
// recv_end under recv_mutex), the block behind it, the receive turn, the
// back-pressure hand-shake and what the reads keep between calls.
struct RECEIVE_SIDE {
    explicit RECEIVE_SIDE(std::int32_t line_limit_bytes) : line_limit(line_limit_bytes) {}

    // The allocation recv_data points into and its size. Only the holder of
    // `turn` moves or grows it, under recv_mutex (rule 8); an engine's object
    // gives it back while nothing is unread (idle-blocks.cpp).
    std::uint8_t* block = nullptr;
    std::int64_t allocated = 0;
    // Held by whoever receives: a worker, an engine thread or a waiting
    // caller (rule 12). A caller that takes it counts it in reader_turns.
    std::mutex turn;
    std::atomic<std::uint32_t> reader_turns{0};
    // Unpaced back-pressure (rule 10): the worker at the backlog's limit
    // stores room_wanted and waits on the workers' wait point
    // (WAKE_UPS::workers_wait, room_made); a waiting caller raises
    // buffered_needed, the most bytes it needs buffered at once (0 when none
    // needs more than the bound).
    std::atomic<bool> room_wanted{false};
    std::atomic<std::int32_t> buffered_needed{0};
    // Unpaced: counts stores of received bytes (for TRY_SEND_TURN).
    std::atomic<std::uint32_t> receives_stored{0};
    // The rate limiter's, under recv_mutex: what rounding the bucket level
    // to whole bytes left over, and the bytes counted in the current window
    // whatever the limit.
    double drain_carry = 0.0;
    std::int64_t window_bytes = 0;
    // Settings, any thread at any time.
    std::atomic<std::int32_t> bound{-1};  // -1: the mode's default
    std::atomic<std::int32_t> line_limit;
    // The reader's alone: the delimiter whose next occurrence ends an
    // over-long text the timed reads are dropping; empty when none.
    std::string discarding_until;
    // Kinds 1 and 2: the receiving thread's MAX_DATAGRAM bytes, made at the
    // first datagram receive under `turn`, freed with the object or given
    // back by an idle engine object.
    std::uint8_t* datagram_chunk = nullptr;
};

// The send side: beside the record's buffer (send_data, send_start,
// send_end under send_mutex), the block behind it, the send turn, the put
// lock, the hold's generations and the kinds' refusals.
struct SEND_SIDE {
    // The size of the allocation behind send_data, under send_mutex.
    std::int32_t allocated = 0;
    // The sending thread's own copy of a pending range, under `turn`.
    std::uint8_t* copy = nullptr;
    std::int32_t copy_allocated = 0;
    // Held by whoever sends (rule 7): the send worker or an engine thread
    // for its cycle, or an unpaced put that found it free (try_lock only).
    std::mutex turn;
    // Counts sends that moved bytes.
    std::atomic<std::uint32_t> progress{0};
    // Held for the whole of one put call (every put method and protocol
    // writer), so that one call's bytes are contiguous in the send buffer and
    // on the wire. Lock order: put_mutex before wake_mutex (a put wakes an
    // idle sender) before send_mutex, and CLOSE's recv_mutex before
    // send_mutex; the workers and CLOSE never take put_mutex, and nothing
    // holding wake_mutex, send_mutex or recv_mutex takes it.
    std::mutex put_mutex;
    // Under park_mutex: the hold requests made, the last one the send worker
    // acknowledged from inside its park, the releases made, and the release
    // generation an engine thread last sent after (engine objects only).
    std::uint32_t park_generation = 0;
    std::uint32_t parked_generation = 0;
    std::uint32_t release_generation = 0;
    std::uint32_t engine_released_at = 0;
    // Kind 1: a "port unreachable" the receiving thread took off the socket,
    // held for the next send to report (it then fails and closes); its
    // code, 0 for none.
    std::atomic<std::int32_t> refusal_held{0};
    // Kind 2: datagrams the system refused, dropped (SENDS_REFUSED), and
    // the system's code for the last of them.
    std::atomic<std::uint32_t> sends_refused{0};
    std::atomic<std::int32_t> last_refusal{0};
    // The rate limiter's, under send_mutex (see RECEIVE_SIDE).
    double drain_carry = 0.0;
    std::int64_t window_bytes = 0;
    // A setting, any thread at any time; puts check it under put_mutex.
    std::atomic<std::int32_t> bound{0};
    // Unpaced: the real time of the last send that moved bytes on this
    // connection, and receives_stored then (for TRY_SEND_TURN; 0 once a
    // connection opens).
    std::atomic<double> last_sent_at{0.0};
    std::atomic<std::uint32_t> sent_receive_mark{0};
};

// Where an object's own workers sleep: idle (work_arrived, idle-wait.cpp) or
// at the unpaced backlog's limit (room_made, rule 10).
struct WORKERS_WAIT {
    std::mutex mutex;
    std::condition_variable work_arrived;
    std::condition_variable room_made;
};

// What idle workers and waiting callers sleep on.
struct WAKE_UPS {
    // WAKE_WORKERS counts `wakes`, then notifies work_arrived under the
    // mutex of workers_wait when it is made. A waiting worker makes it
    // before it tests its condition under that mutex, so either the waker
    // finds it made and notifies, or the worker sees what the waker changed.
    // Made by the first wait of a worker (an engine object, which has none,
    // holds none); WAIT_FOR_CHANGE compares `wakes`.
    std::atomic<std::uint32_t> wakes{0};
    MADE_ON_FIRST_USE<WORKERS_WAIT> workers_wait;
    // The news (rule 9): ANNOUNCE_NEWS bumps `news`, then, when
    // news_waiters counts a caller inside AWAIT_NEWS, notifies under
    // news_wait's mutex (innermost). The first caller that waits makes
    // news_wait before it counts itself, so an announcer that sees it
    // counted finds it made; objects nobody waited on hold none.
    std::atomic<std::uint32_t> news{0};
    std::atomic<std::int32_t> news_waiters{0};
    MADE_ON_FIRST_USE<WAIT_POINT> news_wait;
};

// The TLS layer (tesknet/tls/, rule 11).
struct TLS_LAYER {
    // Made at its first use, used and changed only under `mutex`
    // (innermost); freed with the object.
    TLS_STATE* state = nullptr;
    std::mutex mutex;
    // Mirrors what the stream hooks test without `mutex` (SOCKET::TLS_ARMED
    // and the other bits): changed under it only (and cleared by
    // TLS_FORGET), read without it.
    std::atomic<std::uint32_t> flags{0};
};

// The engine that serves the object, and its place there; null for an object
// with workers of its own. Set at construction, never changed.
struct ENGINE_PLACE {
    std::shared_ptr<ENGINE_CORE> core;
    ENGINE_SLOT* slot = nullptr;
    // A reader that takes the last unread byte tells the engine, which asked
    // to hear it (READ_TO_THE_END).
    std::atomic<bool> give_back_wanted{false};
};

}  // namespace SOCKET_PARTS
}  // namespace TESK
