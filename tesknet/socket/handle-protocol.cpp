// The handle protocol: how a thread makes a platform call on the object's
// connection or listener, and how a close gives the descriptor back only once
// nobody is in such a call. Every file that touches `handle`, `listener`,
// `channel.recv_using`, `channel.send_using`, `channel.reader_using`, `channel.closing` or
// `channel.closes_made` relies on these rules. A caller that holds the receive turn (rule 12) is in
// calls on the connection as a worker is, in its own slot `channel.reader_using`, and keeps every
// rule a worker keeps; so does an engine thread in the workers' slots (rule 13).
//
// 1. Entering (ENTER_HANDLE, a worker). Read `handle`; publish the number in
//    the worker's slot (`channel.recv_using` / `channel.send_using`); read `channel.closes_made`
//    into the worker's `closes_seen`; read `handle` and `channel.closing` again. The call may be
//    made only when the handle is unchanged and not being closed. This publish-then-recheck
//    hand-shake needs sequentially consistent atomics (the default of every load and store here):
//    either the close sees the published slot and waits, or the worker sees the close and stays
//    out.
// 2. Fields that depend on the connection (`kind`, `send_to`) are read only
//    after entering, so that they belong to the connection the call is on.
//    An opening stores `kind` before `handle`, both under send_mutex and
//    only once it found `handle` free there (STORE_FRESH), so a worker
//    that entered the new handle reads its kind.
// 3. While published, a worker may take its own direction's buffer mutex to
//    store what the call moved (the receive worker stores received bytes
//    before it leaves, so a reader that sees the object closed finds every
//    byte of that connection buffered). It never takes `channel.close_mutex` or
//    the listener users' mutex, and never calls CLOSE_CONNECTION, while published.
// 4. Closing (CLOSE_CONNECTION) is serialised by `channel.close_mutex`. Under both
//    buffer mutexes, taken recv_mutex then send_mutex and only for that step,
//    it tests that the connection a worker saw fail is still the current one,
//    then marks the handle in `channel.closing` and counts the close in
//    `channel.closes_made`. Holding no buffer mutex (rule 3), it shuts the descriptor
//    down (which wakes a call blocked on it; on an engine object only when
//    a slot holds the number: a thread that publishes the number after the
//    mark sees it and makes no call, rule 1), waits until no
//    slot (of the workers and of a receiving caller) holds it, stores -1 in
//    `handle` and only then closes the descriptor, whose number the system
//    may hand out again at once. The wait is a signal, not
//    a poll: the close makes `channel.leave_wait` (made at its first use), counts
//    itself in `channel.leave_waiters` and tests the slots under the wait's mutex;
//    LEAVE_HANDLE stores -1 in its slot and then, when a close is counted,
//    notifies under that mutex (the same sequentially consistent hand-shake as
//    rule 9; a close counted made the wait before counting itself, so the
//    leaving caller finds it). The leave wait's mutex is
//    innermost: a leaving caller may hold others (an unpaced put leaves under
//    send_mutex), nothing is taken under it.
// 5. A worker that saw its connection fail passes the `closes_seen` of that
//    call to CLOSE_CONNECTION; a close counted since then means the
//    connection it saw is gone, and nothing is drained or closed on its
//    account. A worker holds no lock when it closes but `outbound.turn` (rule 7).
// 6. Callers that accept on a listener (ENTER_LISTENER / LEAVE_LISTENER) are
//    counted with the number they use in `channel.listener_users` (made by the
//    first of them, before it reads `listener` under its mutex); closing a
//    listener takes it from `listener`, shuts it down and, when the users'
//    part was made, waits under its mutex until no caller uses the number
//    before closing it. A caller that read the number counted itself under
//    that mutex before the close looks, so the close finds it. A waiting
//    accept sees `listener` change and ends.
// 7. Lock order: outbound.turn, then channel.close_mutex, then recv_mutex, then
//    send_mutex, then the listener users' mutex. `outbound.turn` is held by whoever sends
//    (ENTER_HANDLE on channel.send_using, the send, LEAVE_HANDLE): the send worker
//    for its whole cycle, parking included, or an unpaced put that found it
//    free (try_lock only, never waited for by a caller; the put holds
//    outbound.put_mutex, which comes before it). So one thread at a time is
//    published in `channel.send_using`, and a held sender means no put sends. Under
//    it, a send that failed may close the connection (rule 5). Such a put
//    enters while holding send_mutex and leaves before releasing it: its
//    send never blocks, and a close cannot mark the handle meanwhile.
//    The whole order, every mutex of the object, for any thread that holds
//    more than one: outbound.put_mutex, outbound.turn, inbound.turn, channel.close_mutex,
//    hold_mutex, park_mutex, the workers' wait mutex (`wake_ups.workers_wait`),
//    recv_mutex, send_mutex,
//    the listener users' mutex, and the news wait's mutex (outbound.put_mutex is the put's,
//    hold.cpp and idle-wait.cpp say why the hold and the wake-up nest as they do). No get or put
//    holds a buffer mutex while it sleeps, and AVAILABLE takes no lock (see the receive buffer's
//    invariant in socket.h). The news wait's mutex is innermost: AWAIT_NEWS and ANNOUNCE_NEWS hold
//    it only to wait or notify and take nothing under it (an announcer may hold others).
//    The failure detail's mutex (`channel.detail`) is innermost too: NOTE_DETAIL and ERROR_DETAIL
//    hold it only to copy the detail, a close under both buffer mutexes.
// 8. Only the holder of the receive turn (rule 12) moves or grows the
//    receive block (`inbound.block`, `recv_data`, `inbound.allocated`) and only it
//    moves `recv_end`; readers move `recv_start`. So the holder may reserve
//    room behind `recv_end` under recv_mutex and receive into it with the
//    mutex released: nobody reads or moves those bytes until it publishes
//    the new `recv_end` under the mutex, which it does before leaving its
//    call (rule 3).
// 9. News (the waits of every waiting caller, in both modes). `wake_ups.news` counts
//    every change a caller may be waiting for: bytes stored (after storing,
//    paced and unpaced, by whoever received them), closes of the connection
//    (after `handle` became -1) and of the listener, sends that moved bytes,
//    and a hold that took effect. ANNOUNCE_NEWS bumps it and then, when any
//    caller counts itself in `wake_ups.news_waiters`, notifies under the mutex of
//    `wake_ups.news_wait` (made by the first waiter before it counts itself);
//    AWAIT_NEWS counts itself, then tests the count under the
//    mutex before it waits. Sequentially consistent atomics make either the
//    announcer see the waiter or the waiter see the count, so a waiter sleeps
//    until its deadline without polling. Whatever changes such state without
//    announcing it (a receive limit's bucket draining with time) is seen
//    only by a caller that bounds its wait itself (SOCKET::WAIT_BOUND), or
//    at the latest after WAIT_RECHECK_SECONDS.
// 10. Room (unpaced back-pressure). A receive worker at the backlog's limit
//    makes `wake_ups.workers_wait`, stores `inbound.room_wanted` and then tests the
//    backlog under that wait's mutex; a
//    reader moves `recv_start` (or a waiting caller raises
//    `inbound.buffered_needed`), releases recv_mutex and then loads `inbound.room_wanted`,
//    notifying the wait's room condition under that mutex (ROOM_MADE). The same
//    sequentially consistent hand-shake as rule 9, and the worker's wait
//    lasts at most 1 ms.
// 11. TLS (tesknet/tls/). A connection's TLS session (`tls_layer.state`, TLS_STATE) is
//    used only under `tls_layer.mutex`, so no two threads ever use an SSL object
//    at once, and no platform call is ever made holding `tls_layer.mutex`: the
//    session is fed and drained through memory BIOs. `tls_layer.mutex` is
//    innermost: nothing is taken while it is held (it is taken inside
//    outbound.turn and channel.close_mutex, and an accept takes the listener owner's
//    and then its own, one after the other). The receive cycle hands the
//    ciphertext it received to the session and stores the plaintext it
//    gets back; the send cycle hands it plaintext and sends the records it
//    gets back; each does so at its one stream hook (stream-io.cpp), while
//    published in its slot (rule 3), so the session of a connection is
//    dropped (TLS_FORGET, in RELEASE_CONNECTION) only once nobody is in a
//    call on it. Records the session makes on its own (an alert, a key
//    update's answer, the close notification) wait in it until the send
//    worker takes them (TLS_RECORDS in `tls_layer.flags`, part of SEND_PENDING).
//    The records taken and not yet sent (TLS_STATE::wire) belong to whoever
//    holds outbound.turn while published in channel.send_using: the send worker, an
//    unpaced put sending itself (which then takes tls_layer.mutex inside
//    send_mutex, and wakes the worker for records it left), or the
//    caller driving a handshake, which holds outbound.turn from before the
//    session is armed until the handshake has ended, so that nothing else
//    is sent meanwhile (a hold waits for it). That caller waits in
//    AWAIT_NEWS holding outbound.turn (and outbound.put_mutex, for an upgrade); nothing
//    holding the news wait's mutex takes either. `tls_layer.flags` is changed under
//    `tls_layer.mutex` only (and cleared by TLS_FORGET); its bits are read
//    without it.
// 12. The receive turn (`inbound.turn`). Whoever receives from the connection
//    holds it from before the receive until what it received is stored in
//    the buffer or delivered into a caller's memory: the paced worker for
//    its cycle (waiting for it with lock), the unpaced worker for making its
//    block ready and for taking what is there but not for its wait for
//    readable, and a waiting caller (AWAIT_BYTES) for its whole pass, wait
//    included. One holder at a time receives, and nobody else stores, so
//    the bytes keep the connection's order and each datagram is recorded
//    whole with its sender (rule 8 and the datagram queue) whoever took it.
//    Who may receive: an unpaced caller without a receive limit that finds
//    the turn free (try_lock only: a worker holding it is storing, and its
//    news wakes the caller, or holds it only for a moment, and the caller
//    tries again within a millisecond), counting the turn in `inbound.reader_turns`. Under the
//    turn nothing can arrive in the buffer meanwhile, so a caller that finds
//    it empty receives a stream's next bytes straight into its own memory,
//    counted as GET_RAW counts them (on a TLS connection: into the buffer,
//    through the same stream hook, rule 11); otherwise it receives into the
//    buffer exactly as the worker does (a datagram always). Before it waits on
//    the connection it tests, under the turn, that no news came since it
//    last looked at what it waits for (every store, paced ones too, is
//    announced before the storer lets the turn go), so it never waits there
//    for bytes already buffered. Paced objects, and callers under a limit,
//    leave receiving to the worker.
//    When the worker stands aside: it tries the turn after its wait for
//    readable, and finding it taken it leaves the connection to the caller
//    (STAND_ASIDE): it looks once a millisecond and comes back once a whole
//    millisecond passed without a new turn, or, when one caller held the
//    same turn all that time, once that caller lets it go (lock). So bytes
//    that arrive while no caller waits are buffered within about 2 ms of
//    the last caller's turn, as the backlog bound and the end of the stream
//    are seen.
//    A close wakes a receiving caller as it wakes a worker: the caller's
//    wait is on the descriptor, which the close shuts down, and the close
//    waits until `channel.reader_using` no longer holds the number. A receive that
//    ends (0) or fails makes the caller close as a worker would, with the
//    `closes_seen` of its call (rule 5), after letting the turn go. Bytes a
//    caller received are delivered or stored before it leaves its slot, so
//    the object reads as closed only once each is buffered or delivered.
// 13. Engine objects (tesknet/engine/engine-core.h has the engine's side).
//    An engine thread stands in for both workers of the objects it serves:
//    it enters and leaves `channel.recv_using` and `channel.send_using` through the same
//    cycles (RECEIVE_WITHOUT_WAITING, SEND_CYCLE) by rules 1 to 8, only ever
//    one cycle of an object at a time, and without waiting: its receive
//    takes only what is there, its send makes one attempt, a hold is
//    acknowledged under `outbound.turn` (so a put sending has finished) and then
//    nothing is sent until the release, which notifies the engine. So a
//    close's wait for the slots to clear (rule 4) ends as soon as the call
//    in progress returns.
//    The receive turn (rule 12) has three drivers: the receive worker, a
//    waiting caller, and an engine thread in the worker's place (an object
//    has a worker or an engine, never both). The engine only ever tries the
//    turn, paced and unpaced, and holds it for one pass that waits for
//    nothing: the unpaced pass with a wait of 0, run when the connection
//    is ready, which keeps the turn throughout (it has no wait to let it go
//    for), or the paced cycle at a tick. So a caller that tries the turn
//    finds it free or held for a moment, exactly as with a worker, and
//    takes it as it would (try_lock, counting it in `inbound.reader_turns`). An
//    engine that finds the turn taken stands aside as the worker does, but
//    without waiting: it stops watching the connection for reading and
//    looks at its ticks, coming back once a whole tick passed without a
//    new turn in `inbound.reader_turns` and the turn is free, so bytes that arrive
//    while no caller waits are buffered within about 2 ms of the last
//    caller's turn.
//    Its own calls on the handle (watching it for readiness) are made
//    holding `channel.close_mutex`, only ever try-locked, so that no close gives
//    the descriptor back meanwhile; an opening's own (adding the descriptor
//    to the engine's set, where any thread may) is made before the
//    descriptor is stored in `handle` (STORE_FRESH), when nobody else can
//    know it. A stream that ends under an engine's
//    receive is not drained on the engine's thread (CONNECTION_ENDED): the
//    engine keeps the close count of that call (rule 5) and its ending,
//    sends on at its ticks while WAIT_FOR_DRAIN's conditions hold, then
//    closes with that count and no drain; one that ends under a caller's
//    pass is closed by the caller, with its drain, as on any object.
//    Whatever changes what the engine must watch calls WAKE_WORKERS (which
//    notifies the engine, taking only its thread's mutex, innermost, so
//    any of the object's locks may be held): every opening that the set
//    did not take itself or that finds bytes waiting to be sent
//    (TELL_OPENED), every put, hold and
//    release, and RELEASE_CONNECTION once `handle` is -1 where a closed
//    descriptor does not leave the readiness set by itself (Windows; on
//    Linux it does, and the engine sees the close when it next serves the
//    object, at the next opening at the latest). The engine compares
//    `handle` and `channel.closes_made` with what it watches, so a descriptor
//    number the system gives out again to the next connection is watched
//    afresh.
//    An engine object's blocks (idle-blocks.cpp) are given back by its
//    engine thread only while it holds both turns (tried, outbound.turn then
//    inbound.turn) and both buffer mutexes, and only a side holding no byte:
//    so no store, read, put or send is in one of them, and rule 8 holds,
//    the giving back being a move of the block by a holder of the receive
//    turn. Every store and put makes its block again first, under the lock
//    it stores under, and tells the engine (BLOCK_MADE, a notification).
//    TLS on an engine object keeps rule 11 as written. The engine thread uses
//    the session only at the stream hooks of its own cycles: in a receive
//    pass, holding the receive turn (tried) and published in
//    `channel.recv_using`; in a send cycle, holding `outbound.turn` (tried)
//    and published in `channel.send_using`, so the records taken and not yet
//    sent (TLS_STATE::wire) are its own only for that cycle. A caller driving
//    a handshake holds `outbound.turn` throughout, so the engine's tries fail
//    and it comes back at its ticks while records are pending; the caller
//    brings `tls_layer.flags` in line as it sends them, so they stop once it
//    has. Outside its cycles the engine reads `tls_layer.flags` only, without
//    a lock: TLS_HELD_BYTES (plaintext or an end the session holds beyond
//    what a cycle took) makes it serve the object again at the next tick as
//    if the connection were readable, until a take clears the flag, so
//    nothing held is stranded and a session holding nothing costs no pass.
//    A waiting caller's pass that leaves the flag set notifies the engine
//    (WAKE_WORKERS), which may not have seen the connection ready while the
//    caller drained it, and so would not serve the object at all;
//    TLS_RECORDS is part of SEND_PENDING, so records TLS_FLUSH_WIRE could not
//    send keep the connection watched for writing. A stream that ended under
//    it gets the close notification after its queue (TLS_SAY_GOODBYE,
//    tls_layer.mutex only and no turn, as CLOSE's drain asks for it), drained
//    in turn before the close.
#include <chrono>

#include "tesknet/socket.h"

namespace TESK {

std::int32_t SOCKET::ENTER_HANDLE(std::atomic<std::int32_t>& slot, CLOSE_COUNT& closes_seen) {
    const std::int32_t fd = handle.load();
    if (fd == -1) return -1;
    slot.store(fd);
    // Read before confirming the handle: a close that marks the handle after
    // the confirmation is then sure to show in the count.
    closes_seen = channel.closes_made.load();
    if (handle.load() != fd || channel.closing.load() == fd) {
        // A close may have seen the number published and be waiting.
        LEAVE_HANDLE(slot);
        return -1;
    }
    return fd;
}

void SOCKET::LEAVE_HANDLE(std::atomic<std::int32_t>& slot) {
    slot.store(-1);
    if (channel.leave_waiters.load() == 0) return;
    SOCKET_PARTS::WAIT_POINT* wait = channel.leave_wait.GET();
    if (wait == nullptr) return;  // the close counted had no memory for it: it polls
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->arrived.notify_all();
}

std::int32_t SOCKET::RELEASE_CONNECTION(std::int32_t fd, bool resetting) {
    const auto left = [&] {
        return channel.recv_using.load() != fd && channel.send_using.load() != fd &&
               channel.reader_using.load() != fd;
    };
    // close() alone wakes no thread blocked on the descriptor, so a close
    // that finds one in a call shuts the descriptor down first. On an
    // engine object one that finds nobody has nobody to wake (none enters
    // now, rule 4), and the close sends the peer the same end of the stream
    // a moment later: the call is saved, and the engine that watches the
    // descriptor is not woken by the hang-up. Objects with workers keep it
    // (their churn measured slower without it), and so does a reset, so the
    // peer still sees the end of the stream before the reset.
    if (resetting || engine_place.slot == nullptr || !left()) PLATFORM::SHUTDOWN_BOTH(fd);
    if (!left()) {
        SOCKET_PARTS::WAIT_POINT* wait = channel.leave_wait.MAKE();
        channel.leave_waiters.fetch_add(1);
        if (wait == nullptr) {
            // No memory for the wait point: a look once a millisecond instead.
            while (!left()) PLATFORM::SLEEP_ONE_MS();
        } else {
            std::unique_lock<std::mutex> lock(wait->mutex);
            while (!left()) wait->arrived.wait_for(lock, std::chrono::seconds(1));
        }
        channel.leave_waiters.fetch_sub(1);
    }
    DROP_UNREAD(fd);
    TLS_FORGET();
    handle.store(-1);
    channel.closing.store(-1);
    // An engine stops watching the descriptor; where a closed descriptor
    // leaves its set by itself, it is not woken for that, and sees the
    // close when it next serves the object.
    if (engine_place.slot == nullptr || !PLATFORM::CLOSED_HANDLES_LEAVE_SETS()) WAKE_WORKERS();
    // Callers waiting for bytes see the object closed now, not at their
    // next poll.
    ANNOUNCE_NEWS();
    return CLOSE_HANDLE(fd);
}

// The system resets a stream closed with received bytes unread, and the
// reset throws away what of ours the peer has not taken yet (the end of a
// drained queue, a TLS close notification). Nobody can read those bytes now
// that every call has left, so they are taken and dropped first: at most
// DROP_UNREAD_BYTES, so that a peer that goes on sending cannot hold the
// close (past that the reset is the system's, as before).
void SOCKET::DROP_UNREAD(std::int32_t fd) {
    if (kind.load() != 0) return;
    std::uint8_t scrap[16384];
    for (std::int32_t dropped = 0; dropped < DROP_UNREAD_BYTES;) {
        const std::int32_t n = PLATFORM::RECEIVE_NOW(fd, scrap, sizeof scrap);
        if (n <= 0) return;
        dropped += n;
    }
}

std::int32_t SOCKET::ENTER_LISTENER(LISTENER_USE& use) {
    SOCKET_PARTS::LISTENER_USERS* users = channel.listener_users.MAKE();
    if (users == nullptr) return -1;  // no memory to be counted in: no accept
    std::lock_guard<std::mutex> lock(users->mutex);
    use.fd = listener.load();
    if (use.fd == -1) return -1;
    use.next = users->first;
    users->first = &use;
    return use.fd;
}

void SOCKET::LEAVE_LISTENER(LISTENER_USE& use) {
    SOCKET_PARTS::LISTENER_USERS* users = channel.listener_users.GET();  // made by ENTER_LISTENER
    std::lock_guard<std::mutex> lock(users->mutex);
    for (LISTENER_USE** link = &users->first; *link != nullptr; link = &(*link)->next) {
        if (*link == &use) {
            *link = use.next;
            break;
        }
    }
    users->left.notify_all();
}

// The number is taken before the users are looked at: a caller that read it
// made the users' part before (sequentially consistent), so it is found
// counted, or, still inside ENTER_LISTENER, is waited for under the mutex;
// a caller that reads `listener` after the exchange finds -1.
std::int32_t SOCKET::RELEASE_LISTENER() {
    const std::int32_t fd = listener.exchange(-1);
    if (fd == -1) return 0;
    // Wakes a caller blocked in the accept itself; one polling sees the
    // listener gone.
    PLATFORM::SHUTDOWN_BOTH(fd);
    if (SOCKET_PARTS::LISTENER_USERS* users = channel.listener_users.GET()) {
        std::unique_lock<std::mutex> lock(users->mutex);
        users->left.wait(lock, [&] { return !users->USES(fd); });
    }
    ANNOUNCE_NEWS();  // callers waiting on a listener-only object see it closed
    return CLOSE_HANDLE(fd);
}

}  // namespace TESK
