// The engine's inside: its threads, each with a readiness set of its own,
// and the place of each object on one of them.
//
// Rules (the handle protocol's side is in handle-protocol.cpp, rule 13):
// - One object, one thread: an object's cycles run only on the thread it was
//   given at construction, so its receive cycles never overlap one another,
//   nor its send cycles, exactly as with the object's own two workers.
// - Nothing on an engine thread waits for the network or for a caller: the
//   cycles run without `wait`, a stream's end is drained and closed at the
//   thread's ticks (DRAIN_THEN_CLOSE), and the only locks an engine thread
//   takes are the object's own and its thread's `mutex`. Of the object's,
//   those a caller may hold long (the receive and send turns, channel.close_mutex)
//   are only ever tried; the others callers hold only briefly. The
//   thread's `mutex` is innermost: NOTIFY takes it under any of the
//   object's locks, and nothing is taken while it is held.
// - A slot's fields below the line are the engine thread's alone; those
//   above it are under the thread's `mutex` (but the two atomics the
//   opening stores). The slot lives from ATTACH (the object's constructor)
//   to DETACH (its destructor), which returns only once the thread has let
//   go of it; its key is known to the thread (`by_key`) from the first wait
//   after ATTACH to the LET_GO.
// - The thread's calls on an object's handle (WATCH) are made holding the
//   object's channel.close_mutex (try-locked: when a close holds it, the slot is
//   served again at the next tick), so no close gives the descriptor back
//   meanwhile and the number names the handle read under it; a handle that
//   changed is only FORGOTTEN, with no call on it. Where any thread may add
//   a handle to a set (Linux), an opening adds its descriptor itself, for
//   reading, before it stores it in `handle` (WATCH_OPENING: nobody else
//   knows the number yet, so no close can intervene), and notes it in the
//   slot's `added`; the thread that finds that handle takes the watch as
//   made, without a call, and the opening notifies only when bytes wait to
//   be sent: otherwise the thread first hears of the connection when the
//   set reports it.
// - The thread watches the handle the object holds now: whenever it serves
//   the slot it compares `handle` and the count of closes with what it
//   watches, so a close, an opening, or a number the system gave out again
//   to the next connection is seen at the next report or NOTIFY. Every
//   opening the set did not take, put, hold and release notifies, and so
//   does every close where a closed handle stays in the set until FORGET
//   (Windows). On Linux a closed descriptor leaves the set by itself, so a
//   close wakes no engine thread: the slot's watch is put right when it is
//   next served.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "tesknet/platform/platform.h"
#include "tesknet/socket.h"

namespace TESK {

class ENGINE_THREAD;

struct ENGINE_SLOT {
    SOCKET* socket = nullptr;
    ENGINE_THREAD* thread = nullptr;
    std::uint64_t key = 0;  // what the readiness set reports it by
    std::size_t place = 0;  // its index in the core's `slots`, under the core's mutex
    // The handle an opening added to the readiness set itself, with the
    // count of closes before it, or -1: stored by the opener before the
    // handle, so the thread that finds the handle takes the watch as made.
    std::atomic<std::int32_t> added{-1};
    std::atomic<std::uint32_t> added_closes{0};
    // Under the thread's mutex.
    bool queued = false;   // in the thread's inbox
    bool leaving = false;  // DETACH asked
    bool left = false;     // the thread let go
    // ---- the engine thread's alone ----
    std::int32_t watched = -1;  // the handle in the readiness set, or -1
    // The object's count of closes when it was watched: a number the system
    // gave out again after a close is a new connection to watch.
    std::uint32_t watched_closes = 0;
    std::uint32_t interest = 0;
    bool readable = false;           // reported readable and not yet served
    bool writable = true;            // not known to be full
    bool writable_reported = false;  // the readiness set said so
    bool send_asked = false;         // notified since the last send
    double send_again_at = 0.0;      // bytes are offered again then
    bool resting = false;            // a receive stored nothing: not watched until the tick
    // A caller receiving for itself held the receive turn: not watched for
    // reading, looked at each tick until a tick passes without a new turn.
    bool aside = false;
    std::uint32_t aside_turns = 0;  // the callers' turns counted when last looked
    bool busy = false;              // in the thread's tick list
    // In the thread's list of objects that may hold blocks, and the object's
    // count of news when it was last looked at there.
    bool holding = false;
    std::uint32_t holding_news = 0;
    bool turn_taken = false;  // the send cycle found the turn taken: at the tick
    bool dropping = false;    // its DETACH is being served
    // A stream that ended under a receive: drained at the ticks, then closed.
    bool ending = false;
    std::uint32_t ending_seen = 0;
    SOCKET::ENDING ending_why;
    bool ending_goodbye = false;  // TLS's close notification was asked for
    std::uint32_t ending_progress = 0;
    double ending_since = 0.0;
};

class ENGINE_THREAD {
  public:
    explicit ENGINE_THREAD(PLATFORM::POLLER* poller) : poller(poller) {}
    ~ENGINE_THREAD() { PLATFORM::CLOSE_POLLER(poller); }
    ENGINE_THREAD(const ENGINE_THREAD&) = delete;
    ENGINE_THREAD& operator=(const ENGINE_THREAD&) = delete;

    static void RUN(void* thread);

    PLATFORM::POLLER* const poller;
    PLATFORM::THREAD_HANDLE handle = 0;
    std::mutex mutex;
    std::condition_variable let_go;  // DETACH waits on it
    std::vector<ENGINE_SLOT*> inbox;
    std::vector<ENGINE_SLOT*> leaving;
    // Slots attached since the last wait: their keys are known before the
    // reports of the next wait are read, so a report on a handle an opening
    // added finds its slot without the thread ever having served it.
    std::vector<ENGINE_SLOT*> joining;
    bool stop = false;
    bool exited = false;

  private:
    void LOOP();
    // Why a slot is served: its handle was reported ready, it was notified,
    // or the tick came.
    enum class WHY { READY, NOTIFIED, TICK };
    void SERVE(ENGINE_SLOT* slot, WHY why);
    void WATCH_HANDLE(ENGINE_SLOT* slot, std::int32_t fd, std::uint32_t closes);
    void SET_INTEREST(ENGINE_SLOT* slot, std::uint32_t interest);
    void DRAIN_STEP(ENGINE_SLOT* slot);
    // At a tick: the blocks of every object quiet since the last tick are
    // given back where nothing is unread or pending.
    void GIVE_BACK_IDLE_BLOCKS();
    void LET_GO(ENGINE_SLOT* slot);
    // The thread's alone.
    std::unordered_map<std::int32_t, ENGINE_SLOT*> by_handle;
    std::unordered_map<std::uint64_t, ENGINE_SLOT*> by_key;
    std::vector<ENGINE_SLOT*> busy;
    std::vector<ENGINE_SLOT*> holders;
    std::uint8_t chunk[SOCKET::RECEIVE_CHUNK_BYTES] = {};

    friend class ENGINE_CORE;
};

class ENGINE_CORE {
  public:
    explicit ENGINE_CORE(std::int32_t threads);
    ~ENGINE_CORE();
    ENGINE_CORE(const ENGINE_CORE&) = delete;
    ENGINE_CORE& operator=(const ENGINE_CORE&) = delete;

    // A place for `socket` on the next thread; throws std::bad_alloc.
    ENGINE_SLOT* ATTACH(SOCKET* socket);
    // Waits until the slot's thread has let go of it, then frees it.
    void DETACH(ENGINE_SLOT* slot);
    // The object has work (an opening, a put, a hold, a close): its thread
    // serves it soon. From any thread, under any of the object's locks.
    void NOTIFY(ENGINE_SLOT* slot);
    // From an opening, before it stores `fd` in `handle` (nobody else knows
    // the descriptor yet, so no close can give it back meanwhile): adds it
    // to the slot's readiness set for reading, where any thread may, so that
    // the opening need not wake the engine thread. `closes`: the object's
    // count of closes now. false where it was not added (the thread watches
    // it when notified).
    static bool WATCH_OPENING(ENGINE_SLOT* slot, std::int32_t fd, std::uint32_t closes);
    // The opening's notification is needed: the handle was not added by the
    // opening, or bytes wait to be sent on it.
    static bool OPENING_NEEDS_NOTIFY(SOCKET& socket);
    // From the slot's own thread, inside a receive cycle.
    static void DRAIN_THEN_CLOSE(ENGINE_SLOT* slot, std::uint32_t closes_seen,
                                 SOCKET::ENDING ending);
    // Closes every object's connection and listener, stops the threads.
    void STOP();
    // true once STOP has begun: openings refuse.
    bool REFUSING() const { return refusing.load(); }

    std::int32_t THREADS() const { return static_cast<std::int32_t>(threads.size()); }
    std::int32_t OBJECTS();

    // The cycles, for the engine threads (SOCKET's friend is this class).
    // false: a caller holds the receive turn, nothing done.
    static bool RECEIVE(SOCKET& socket, std::uint8_t* chunk) {
        return socket.RECEIVE_WITHOUT_WAITING(chunk);
    }
    static std::uint32_t READER_TURNS(SOCKET& socket) { return socket.inbound.reader_turns.load(); }
    // false: a turn was taken, nothing given back (try again).
    static bool GIVE_BACK_BLOCKS(SOCKET& socket) {
        return socket.GIVE_BACK_BLOCKS() != SOCKET::GIVE_BACK::TURN_TAKEN;
    }
    // false: the send turn was taken, nothing done.
    static bool SEND(SOCKET& socket) { return socket.SEND_CYCLE(false); }
    static bool SEND_PENDING(SOCKET& socket) { return socket.SEND_PENDING(); }
    static bool BACKLOG_FULL(SOCKET& socket) { return socket.BACKLOG_FULL(); }
    static bool HELD(SOCKET& socket) { return socket.hold_state.load() == -1; }
    // Nobody may send what is pending: a hold, or a TLS handshake whose
    // caller is the sender.
    static bool NOBODY_SENDS(SOCKET& socket) { return socket.NOBODY_SENDS(); }
    // Plaintext, or the session's end, that the TLS session holds: there
    // to take without the connection being readable.
    static bool TLS_HOLDS_BYTES(SOCKET& socket) { return socket.TLS_HOLDS_BYTES(); }
    // Queues TLS's close notification; true when there is one to send.
    static bool TLS_SAY_GOODBYE(SOCKET& socket) { return socket.TLS_SAY_GOODBYE(); }
    static std::uint32_t NEWS(SOCKET& socket) { return socket.NEWS(); }
    static std::uint32_t CLOSES(SOCKET& socket) { return socket.channel.closes_made.load(); }
    // The engine's own calls on the handle (watching it) are made holding
    // channel.close_mutex, which every close holds while it gives the descriptor
    // back: only tried, never waited for.
    static std::mutex& CLOSE_MUTEX(SOCKET& socket) { return socket.channel.close_mutex; }
    static std::uint32_t SEND_PROGRESS(SOCKET& socket) { return socket.outbound.progress.load(); }
    static bool CLOSED_SINCE(SOCKET& socket, std::uint32_t seen) {
        return socket.CLOSED_SINCE(&seen);
    }
    static void CLOSE_UNDRAINED(SOCKET& socket, const std::uint32_t* seen, SOCKET::ENDING ending) {
        socket.CLOSE_CONNECTION(false, seen, ending);
    }
    static double LINGER(SOCKET& socket) { return socket.channel.linger.load(); }

  private:
    std::vector<std::unique_ptr<ENGINE_THREAD>> threads;
    std::mutex mutex;  // guards `slots`, `next` and the stop
    std::vector<ENGINE_SLOT*> slots;
    std::size_t next = 0;
    std::uint64_t keys = 0;
    std::atomic<bool> refusing{false};
    bool stopped = false;  // the threads are joined
};

}  // namespace TESK
